// The preview query parameters of the page address (ignored inside the shell).

/** The page's query, read once per call site; empty where there is no location. */
export function previewQuery(): URLSearchParams {
  try {
    return new URLSearchParams(globalThis.location?.search ?? '');
  } catch {
    return new URLSearchParams();
  }
}

/** The platform the preview assumes: the `platform` parameter, else the browser's. */
export function previewPlatform(query: URLSearchParams = previewQuery()): 'macos' | 'windows' | 'linux' {
  const asked = query.get('platform');
  if (asked === 'macos' || asked === 'windows' || asked === 'linux') return asked;
  const ua = globalThis.navigator?.userAgent ?? '';
  if (/Mac/.test(ua)) return 'macos';
  if (/Windows/.test(ua)) return 'windows';
  return 'linux';
}
