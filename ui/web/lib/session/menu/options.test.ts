import { describe, expect, test } from 'vitest';
import { codecOptions, encoderOptions, menuSections, resolutionOptions, type MenuInput } from './options';

const disp = (idx: number, width: number, height: number, extra: Record<string, unknown> = {}) => ({ idx, width, height, primary: idx === 0, ...extra });
const res = (displays: unknown[], at = 0) => resolutionOptions(displays, at).map((o) => [o.label, o.value]);

describe('session menu option tables', () => {
  test('resolution pills follow the captured display', () => {
    expect(res([disp(0, 2560, 1440)])).toEqual([
      ['Auto', 'auto'], ['720p', '1280x720'], ['1080p', '1920x1080'], ['1440p', '2560x1440']
    ]);
    expect(res([disp(0, 1920, 1200)])).toEqual([['Auto', 'auto'], ['720p', '1152x720'], ['1080p', '1728x1080']]);
    expect(res([disp(0, 1366, 768)])).toEqual([['Auto', 'auto'], ['720p', '1280x720']]);
    expect(res([disp(0, 3840, 2160)]).at(-1)).toEqual(['4K', '3840x2160']);
    const virtual16x9 = [['Auto', 'auto'], ['720p', '1280x720'], ['1080p', '1920x1080'], ['1440p', '2560x1440']];
    expect(res([disp(0, 1366, 768), disp(1, 900, 700, { virtual_screen: true })], 1)).toEqual(virtual16x9);
    expect(res([])).toEqual(virtual16x9);
    // an unknown index falls back to the primary display
    expect(res([disp(0, 1366, 768)], 5)).toEqual([['Auto', 'auto'], ['720p', '1280x720']]);
    expect(resolutionOptions([disp(0, 2560, 1440)], 0)[1].title).toBe('1280×720');
  });

  test('codec and encoder rows', () => {
    expect(codecOptions(['h264'])).toEqual([]);
    expect(codecOptions(['h264', 'h265', 'vp9'], 'h265').map((o) => o.label)).toEqual(['Auto · H.265', 'H.264', 'H.265', 'VP9']);
    expect(encoderOptions(['software'])).toEqual([]);
    expect(encoderOptions(['software', 'vaapi', 'custom']).map((o) => o.label)).toEqual(['Auto', 'Software (CPU)', 'VA-API', 'custom']);
  });

  const base: MenuInput = { mode: 'remote', kvm: false, hostCodecs: ['h264'], hostEncoders: [], hostDisplays: [], streamDisplay: 0 };
  const shape = (m: MenuInput) => menuSections(m).map((s) => [s.id, s.items.map((i) => i.id)]);

  test('sections per mode and host', () => {
    expect(shape(base)).toEqual([
      ['video', ['quality', 'resolution', 'fps', 'bitrate']],
      ['sound', ['muteHost']],
      ['view', ['stats']],
      ['record', ['record']],
      ['actions', ['clipboard', 'restartHost']]
    ]);
    expect(shape({ ...base, mode: 'game', hostCodecs: ['h264', 'av1'] })).toEqual([
      ['video', ['quality', 'resolution', 'fps', 'bitrate', 'codec']],
      ['sound', ['muteHost']],
      ['view', ['stats']],
      ['record', ['record']]
    ]);
    expect(shape({ ...base, kvm: true })).toEqual([
      ['video', ['fps', 'bitrate']],
      ['view', ['stats']],
      ['record', ['record']]
    ]);
    const bitrate = (mode: 'remote' | 'game') =>
      menuSections({ ...base, mode })[0].items.find((i) => i.id === 'bitrate');
    const values = (i: ReturnType<typeof bitrate>) => (i && i.kind === 'choice' ? i.options.map((o) => o.value) : []);
    expect(values(bitrate('remote'))).toEqual(['0', '2', '5', '10', '20', '50']);
    expect(values(bitrate('game'))).toEqual(['0', '5', '10', '20', '50', '80']);
  });
});
