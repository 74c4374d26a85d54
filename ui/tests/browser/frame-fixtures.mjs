// Account status, host and play answers shared by the frame's browser tests.

export const SIGNED_IN = {
  signed_in: true,
  guest: false,
  server: 'https://account.test',
  user: { id: 'u1', email: 'ann@example.test', name: 'Ann' },
  device: null,
  link: 'online',
  vault: 'off'
};

export const PLAY = {
  id: 7,
  transport: 'relay',
  ws_port: 0,
  audio_ws_port: 0,
  ws_token: 'tok',
  local: false,
  native: false,
  embedded: false,
  host_codecs: ['h264'],
  host_encoders: ['software'],
  host_displays: [{ idx: 0, width: 1920, height: 1080, primary: true }],
  host_features: [],
  client_codecs: ['h264']
};

/** What the backend answers the frame's host online state: its configuration, the device id
 *  going online gives and the one-time password. */
export const HOST = {
  get_config: { ok: { unattended_access: false } },
  go_online: { ok: '418 270 936' },
  session_password: { ok: 'k7Qm-x2' }
};
