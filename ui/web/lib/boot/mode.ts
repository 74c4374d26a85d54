// Which window this page is: decided once, from the start-script globals the backend sets on
// a secondary window and, where a global is absent, from the page address's query.
//
//   const mode = windowMode(window, new URLSearchParams(location.search));
//   if (mode.session !== null) …

export interface ApprovalMode {
  id: number;
  peer: string;
  pw: string;
  /** What a viewer named by its address says about itself on the LAN (not verified). */
  claim?: { name: string; device: string };
}
export interface FilesMode {
  id: number;
  peer: string;
}
export interface TerminalMode extends FilesMode {
  standalone: boolean;
}
export type AnnotMode = 'overlay' | 'overlayPreview' | 'draw' | 'drawOff';

export interface WindowMode {
  approval: ApprovalMode | null;
  files: FilesMode | null;
  terminal: TerminalMode | null;
  agentBadge: unknown;
  annot: AnnotMode | null;
  session: number | null;
}

/** What the root shows, in order of precedence. */
export type RootContent = 'session' | 'overlay' | 'draw' | 'agentBadge' | 'approval' | 'files' | 'terminal' | 'main';

export interface ModeGlobals {
  __APPROVE__?: unknown;
  __FILES__?: unknown;
  __TERMINAL__?: unknown;
  __AGENT_BADGE__?: unknown;
  __ANNOT_OVERLAY__?: unknown;
}

/** Peer name of the files and terminal windows opened by query. */
const SAMPLE_PEER = 'Office PC';

const record = (v: unknown): Record<string, unknown> | null =>
  typeof v === 'object' && v !== null ? (v as Record<string, unknown>) : null;

const numberOr0 = (v: unknown): number => {
  const n = typeof v === 'number' ? v : Number(v);
  return Number.isFinite(n) ? n : 0;
};

const text = (v: unknown, dflt: string): string => (typeof v === 'string' ? v : v == null ? dflt : String(v));

/** A play id given in the query: all decimal digits and a safe integer, else null. */
export function sessionId(value: string | null): number | null {
  if (value === null || !/^[0-9]+$/.test(value)) return null;
  const n = Number(value);
  return Number.isSafeInteger(n) ? n : null;
}

function approval(g: ModeGlobals, q: URLSearchParams): ApprovalMode | null {
  const a = record(g.__APPROVE__);
  if (a) {
    const mode: ApprovalMode = { id: numberOr0(a.id), peer: text(a.peer, ''), pw: text(a.pw, 'none') };
    if (typeof a.name === 'string') mode.claim = { name: a.name, device: text(a.device, '') };
    return mode;
  }
  if (!q.has('approve')) return null;
  return { id: numberOr0(q.get('approve')), peer: q.get('peer') ?? '', pw: q.get('pw') ?? 'none' };
}

function files(g: ModeGlobals, q: URLSearchParams): FilesMode | null {
  const f = record(g.__FILES__);
  if (f) return { id: numberOr0(f.id), peer: text(f.peer, '') };
  if (!q.has('files')) return null;
  return { id: numberOr0(q.get('files')), peer: SAMPLE_PEER };
}

function terminal(g: ModeGlobals, q: URLSearchParams): TerminalMode | null {
  const t = record(g.__TERMINAL__);
  if (t) return { id: numberOr0(t.id), peer: text(t.peer, ''), standalone: !!t.standalone };
  if (!q.has('terminal')) return null;
  return { id: numberOr0(q.get('terminal')), peer: SAMPLE_PEER, standalone: q.has('standalone') };
}

function annot(g: ModeGlobals, q: URLSearchParams): AnnotMode | null {
  if (g.__ANNOT_OVERLAY__ === true) return 'overlay';
  if (q.has('annotOverlay')) return 'overlayPreview';
  if (q.has('draw') && !q.has('conns')) return q.get('draw') === 'off' ? 'drawOff' : 'draw';
  return null;
}

/** The window mode of this page. A query value that is not a number gives id 0. */
export function windowMode(g: ModeGlobals, q: URLSearchParams): WindowMode {
  return {
    approval: approval(g, q),
    files: files(g, q),
    terminal: terminal(g, q),
    agentBadge: g.__AGENT_BADGE__ != null ? g.__AGENT_BADGE__ : q.has('agentBadge') ? q.get('agentBadge') : null,
    annot: annot(g, q),
    session: sessionId(q.get('session'))
  };
}

/** A popup is any window in one of the modes; the main window is in none. */
export function isPopup(m: WindowMode): boolean {
  return rootContent(m) !== 'main';
}

/** What the root renders: the first mode that applies, in the order of precedence. */
export function rootContent(m: WindowMode): RootContent {
  if (m.session !== null) return 'session';
  if (m.annot === 'overlay' || m.annot === 'overlayPreview') return 'overlay';
  if (m.annot === 'draw' || m.annot === 'drawOff') return 'draw';
  if (m.agentBadge !== null && m.agentBadge !== undefined) return 'agentBadge';
  if (m.approval) return 'approval';
  if (m.files) return 'files';
  if (m.terminal) return 'terminal';
  return 'main';
}

/** The main window's first view, chosen by query for previews. */
export function initialView(q: URLSearchParams): 'tunnels' | 'scripts' | 'orgs' | 'files' | 'home' {
  if (q.has('tunnels')) return 'tunnels';
  if (q.has('scripts')) return 'scripts';
  if (q.has('orgs')) return 'orgs';
  if (q.has('filesPage')) return 'files';
  return 'home';
}
