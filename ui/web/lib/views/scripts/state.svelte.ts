// The Scripts view's state: the script library, the last runs, the editor fields, the computer
// list and selection, and the shown run with its polling. One save, removal or start at a time;
// one polling timer at a time, and answers for a run that is no longer shown are dropped.
// Nothing is applied after `dispose`. All of it runs on the page's script thread.
//
//   const view = new ScriptsState(scriptsClient(api.scriptsCall), () => api.accountDevices());
//   void view.loadLibrary();
//   onDestroy(() => view.dispose());

import { t } from '../../i18n';
import { logFailure, reasonOf } from '../../ipc/log';
import {
  anyRunning,
  computerList,
  DEFAULT_TIME_LIMIT,
  SCRIPT_MAX,
  selectAllReady,
  toggleSelected,
  type Computer,
  type Run,
  type RunSummary,
  type Script
} from './rules';

/** The shown run is asked for again this long after its last answer while a result runs. */
export const POLL_MS = 1_000;
/** The computer list again while the page is visible. */
export const DEVICES_MS = 10_000;

export interface ScriptsClient {
  list(): Promise<Script[]>;
  create(name: string, body: string): Promise<Script>;
  update(id: string, name: string, body: string): Promise<Script>;
  remove(id: string): Promise<void>;
  runs(): Promise<RunSummary[]>;
  run(id: string): Promise<Run>;
  start(name: string, body: string, devices: string[], timeoutSeconds: number): Promise<Run>;
}

type Call = (method: string, path: string, body: unknown) => Promise<unknown>;

const member = <T>(answer: unknown, key: string): T => (answer as Record<string, unknown> | null)?.[key] as T;

/** The script API of the account server through `account_scripts_call`. */
export function scriptsClient(call: Call): ScriptsClient {
  const id = encodeURIComponent;
  return {
    list: async () => member<Script[]>(await call('GET', '/v1/scripts', null), 'scripts') ?? [],
    create: async (name, body) => member<Script>(await call('POST', '/v1/scripts', { name, body }), 'script'),
    update: async (sid, name, body) => member<Script>(await call('PATCH', `/v1/scripts/${id(sid)}`, { name, body }), 'script'),
    remove: async (sid) => {
      await call('DELETE', `/v1/scripts/${id(sid)}`, null);
    },
    runs: async () => member<RunSummary[]>(await call('GET', '/v1/scripts/runs', null), 'runs') ?? [],
    run: async (rid) => member<Run>(await call('GET', `/v1/scripts/runs/${id(rid)}`, null), 'run'),
    start: async (name, body, devices, timeout_seconds) =>
      member<Run>(await call('POST', '/v1/scripts/runs', { name, body, devices, timeout_seconds }), 'run')
  };
}

/** A failure as text: its detail, else its message, else the value as text. */
export function failureText(e: unknown): string {
  if (e && typeof e === 'object' && typeof (e as { detail?: unknown }).detail === 'string') return (e as { detail: string }).detail;
  return reasonOf(e);
}

export class ScriptsState {
  scripts = $state<Script[]>([]);
  runs = $state<RunSummary[]>([]);
  selectedId = $state<string | null>(null);
  name = $state('');
  body = $state('');
  timeLimit = $state(DEFAULT_TIME_LIMIT);
  selected = $state<string[]>([]);
  computers = $state<Computer[]>([]);
  shown = $state<Run | null>(null);
  busy = $state(false);
  error = $state('');
  /** Why the saved scripts could not be loaded; empty once they are. */
  libraryError = $state('');
  loadingLibrary = $state(false);
  notice = $state('');
  removeArmed = $state(false);

  private pollTimer: ReturnType<typeof setTimeout> | null = null;
  private disposed = false;

  constructor(
    private readonly client: ScriptsClient,
    private readonly devices: () => Promise<unknown>
  ) {}

  get selectedScript(): Script | null {
    return this.scripts.find((s) => s.id === this.selectedId) ?? null;
  }

  get tooLong(): boolean {
    return this.body.length > SCRIPT_MAX;
  }

  /** A new script counts as changed. */
  get changed(): boolean {
    const s = this.selectedScript;
    return !s || s.name !== this.name || s.body !== this.body;
  }

  get canSave(): boolean {
    return !this.busy && this.body.trim() !== '' && !this.tooLong && this.changed;
  }

  get canRun(): boolean {
    return !this.busy && this.body.trim() !== '' && !this.tooLong && this.selected.length > 0;
  }

  dispose(): void {
    this.disposed = true;
    this.stopPolling();
  }

  async loadLibrary(): Promise<void> {
    this.loadingLibrary = true;
    try {
      const list = await this.client.list();
      if (this.disposed) return;
      this.scripts = list;
      this.libraryError = '';
    } catch (e) {
      if (!this.disposed) this.libraryError = failureText(e);
    } finally {
      this.loadingLibrary = false;
    }
  }

  async loadRuns(): Promise<void> {
    try {
      const list = await this.client.runs();
      if (!this.disposed) this.runs = list;
    } catch (e) {
      // the list stays as it was; the next run reloads it
      logFailure('scripts: list the runs', e);
    }
  }

  /** A failure empties the list, so nothing runs on a stale one. */
  async loadComputers(): Promise<void> {
    let list: Computer[] = [];
    try {
      list = computerList(await this.devices());
    } catch (e) {
      logFailure('scripts: list the computers', e, 'once');
      list = [];
    }
    if (!this.disposed) this.computers = list;
  }

  select(script: Script | null): void {
    this.selectedId = script?.id ?? null;
    this.name = script?.name ?? '';
    this.body = script?.body ?? '';
    this.error = '';
    this.notice = '';
    this.removeArmed = false;
  }

  toggle(id: string): void {
    this.selected = toggleSelected(this.selected, id);
  }

  selectAll(): void {
    this.selected = selectAllReady(this.selected, this.computers);
  }

  async save(): Promise<void> {
    if (this.busy) return;
    this.error = '';
    this.notice = '';
    const name = this.name.trim();
    if (name === '') {
      this.error = t('scripts.needName');
      return;
    }
    this.busy = true;
    try {
      const id = this.selectedId;
      const script = id ? await this.client.update(id, name, this.body) : await this.client.create(name, this.body);
      await this.loadLibrary();
      if (this.disposed) return;
      this.select(this.scripts.find((s) => s.id === script.id) ?? script);
      this.notice = t('scripts.saved');
    } catch (e) {
      if (!this.disposed) this.error = failureText(e);
    } finally {
      this.busy = false;
    }
  }

  /** The first call arms the button, the second removes the selected script. */
  async remove(): Promise<void> {
    const id = this.selectedId;
    if (!id || this.busy) return;
    if (!this.removeArmed) {
      this.removeArmed = true;
      return;
    }
    this.busy = true;
    try {
      await this.client.remove(id);
      await this.loadLibrary();
      if (!this.disposed) this.select(null);
    } catch (e) {
      if (!this.disposed) this.error = failureText(e);
    } finally {
      this.busy = false;
    }
  }

  async run(): Promise<void> {
    if (this.busy) return;
    this.error = '';
    this.notice = '';
    this.busy = true;
    const saved = this.selectedScript;
    const name = saved && !this.changed ? saved.name : this.name.trim();
    try {
      const run = await this.client.start(name, this.body, [...this.selected], this.timeLimit);
      if (this.disposed) return;
      this.show(run);
      void this.loadRuns();
    } catch (e) {
      if (!this.disposed) this.error = failureText(e);
    } finally {
      this.busy = false;
    }
  }

  async open(id: string): Promise<void> {
    try {
      const run = await this.client.run(id);
      if (!this.disposed) this.show(run);
    } catch (e) {
      if (!this.disposed) this.error = failureText(e);
    }
  }

  private show(run: Run): void {
    this.stopPolling();
    this.shown = run;
    if (anyRunning(run)) this.schedule(run.id);
  }

  private stopPolling(): void {
    if (this.pollTimer !== null) clearTimeout(this.pollTimer);
    this.pollTimer = null;
  }

  private schedule(id: string): void {
    this.stopPolling();
    this.pollTimer = setTimeout(() => {
      this.pollTimer = null;
      void this.poll(id);
    }, POLL_MS);
  }

  private async poll(id: string): Promise<void> {
    try {
      const run = await this.client.run(id);
      if (this.disposed || this.shown?.id !== id) return;
      this.shown = run;
      if (anyRunning(run)) this.schedule(id);
      else void this.loadRuns();
    } catch (e) {
      if (!this.disposed && this.shown?.id === id) this.error = failureText(e);
    }
  }
}
