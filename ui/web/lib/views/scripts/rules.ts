// The Scripts view's rules: the records of the account's script API, which computers can run a
// script and why not, the order of the computer list, run titles, the computer selection and the
// time limits.
//
//   readiness({ platform: 'linux', online: false, allow_shell: true })   // 'offline'
//   runTitle('', 'df -h /\necho done')                                   // 'df -h /'

export const SCRIPT_MAX = 16_000;
export const NAME_MAX = 80;
export const SELECT_MAX = 100;
export const TITLE_MAX = 60;
export const TIME_LIMITS = [30, 60, 300, 600] as const;
export const DEFAULT_TIME_LIMIT = 60;

export const RUN_STATES = ['running', 'done', 'failed', 'offline', 'refused'] as const;
export type RunState = (typeof RUN_STATES)[number];
/** The order in which counts are shown. */
export const COUNT_ORDER: readonly RunState[] = ['done', 'failed', 'running', 'offline', 'refused'];

export interface Script {
  id: string;
  name: string;
  body: string;
  created_at: string;
  updated_at: string;
}

export interface RunSummary {
  id: string;
  name: string;
  preview: string;
  created_at: string;
  counts: Partial<Record<RunState, number>>;
}

export interface RunResult {
  device_id: string | null;
  device_name: string;
  state: RunState;
  exit_code: number | null;
  timed_out: boolean;
  error: string;
  stdout: string;
  stderr: string;
}

export interface Run {
  id: string;
  name: string;
  created_at: string;
  results: RunResult[];
}

export interface Computer {
  id: string;
  name: string;
  platform: string;
  online: boolean;
  allow_shell: boolean;
}

export type Readiness = 'ready' | 'kvm' | 'commandsOff' | 'offline';

export function readiness(c: Pick<Computer, 'platform' | 'online' | 'allow_shell'>): Readiness {
  if (c.platform === 'nanokvm' || c.platform === 'kvm') return 'kvm';
  if (!c.allow_shell) return 'commandsOff';
  if (!c.online) return 'offline';
  return 'ready';
}

export const shellName = (platform: string): string => (platform === 'windows' ? 'PowerShell' : 'bash');

/** The computers of `account_devices` as the list shows them: no KVMs, ready ones first, then by name. */
export function computerList(devices: unknown): Computer[] {
  if (!Array.isArray(devices)) return [];
  return devices
    .map((d: Record<string, unknown>) => ({
      id: String(d.id ?? ''),
      name: String(d.name ?? ''),
      platform: String(d.platform ?? ''),
      online: d.online === true,
      allow_shell: d.allow_shell === true
    }))
    .filter((c) => readiness(c) !== 'kvm')
    .sort((a, b) => Number(readiness(b) === 'ready') - Number(readiness(a) === 'ready') || a.name.localeCompare(b.name));
}

/** The title of a run or script: its name, else the first non-blank line of its text, cut to 60 characters. */
export function runTitle(name: string, text: string): string {
  const title = name.trim() || (text.split('\n').find((line) => line.trim() !== '') ?? '').trim();
  return title.length > TITLE_MAX ? `${title.slice(0, TITLE_MAX - 1)}…` : title;
}

/** `selected` with `id` switched; an id added past the 100th is dropped. */
export function toggleSelected(selected: readonly string[], id: string): string[] {
  if (selected.includes(id)) return selected.filter((x) => x !== id);
  return selected.length >= SELECT_MAX ? [...selected] : [...selected, id];
}

/** "Select all ready": empties a selection that holds every ready computer, else takes the first 100 ready. */
export function selectAllReady(selected: readonly string[], list: readonly Computer[]): string[] {
  const ready = list.filter((c) => readiness(c) === 'ready').map((c) => c.id);
  if (ready.length > 0 && ready.every((id) => selected.includes(id))) return [];
  return ready.slice(0, SELECT_MAX);
}

/** Whether the selection needs both PowerShell and bash. */
export function mixedShells(selected: readonly string[], list: readonly Computer[]): boolean {
  const chosen = list.filter((c) => selected.includes(c.id));
  return chosen.some((c) => c.platform === 'windows') && chosen.some((c) => c.platform !== 'windows');
}

export function countsOf(results: readonly RunResult[]): Partial<Record<RunState, number>> {
  const counts: Partial<Record<RunState, number>> = {};
  for (const r of results) counts[r.state] = (counts[r.state] ?? 0) + 1;
  return counts;
}

/** Result entries start open when the run has at most 3 results, each unless it still runs. */
export const startsOpen = (run: Run, r: RunResult): boolean => run.results.length <= 3 && r.state !== 'running';

export const anyRunning = (run: Run): boolean => run.results.some((r) => r.state === 'running');
