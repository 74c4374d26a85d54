// A play's record as the backend answers start_remote_play, for the tests of the stores that
// keep plays: a direct in-page H.264 play with no ports, features or displays.

import type { PlayInfo } from '../ipc/types';

export function playInfo(id: number, more: Partial<PlayInfo> = {}): PlayInfo {
  return {
    id,
    transport: 'direct',
    ws_port: 0,
    audio_ws_port: 0,
    ws_token: '',
    local: false,
    native: false,
    embedded: false,
    host_codecs: ['h264'],
    host_displays: [],
    host_features: [],
    client_codecs: [],
    ...more
  };
}
