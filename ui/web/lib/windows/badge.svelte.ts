// The agent badge window's state: whether an AI agent acts on this computer ("working" or
// "stopped", from the backend's `agent-badge` events) and the autonomous UI task that runs, polled
// from the backend, with its Stop button.
//
//   const badge = new AgentBadgeState(initialText);
//   badge.start();            // polls the task at once and every 250 ms (inside the shell)
//   badge.onEvent('stopped'); void badge.stop();
//   badge.dispose();

import { inShell, invokeDirect, logFailure } from '../ipc';
import { t } from '../i18n';
import { pageTimers, type Timers } from '../timers';

/** How often the task status is asked; a tick is skipped while the previous ask runs. */
export const TASK_POLL_MS = 250;

export interface UiTask {
  task_id: string;
  goal: string;
  stopping: boolean;
}

export interface BadgeCommands {
  status(): Promise<unknown>;
  cancel(taskId: string): Promise<unknown>;
}

export const shellBadgeCommands: BadgeCommands = {
  status: () => invokeDirect('account_ui_task_status', {}),
  cancel: (taskId) => invokeDirect('account_ui_task_cancel', { taskId })
};

export interface BadgeDeps {
  cmd?: BadgeCommands;
  /** Whether the page runs in the shell; outside it nothing is polled. */
  shell?: boolean;
  timers?: Timers;
}

function readTask(v: unknown): UiTask | null {
  const r = v && typeof v === 'object' ? (v as Record<string, unknown>) : null;
  if (!r || (typeof r.task_id !== 'string' && typeof r.task_id !== 'number')) return null;
  return { task_id: String(r.task_id), goal: typeof r.goal === 'string' ? r.goal : '', stopping: r.stopping === true };
}

export class AgentBadgeState {
  mode = $state<'working' | 'stopped'>('working');
  task = $state<UiTask | null>(null);
  error = $state('');

  private polling = false;
  private timer: unknown = null;
  private alive = true;
  private readonly cmd: BadgeCommands;
  private readonly shell: boolean;
  private readonly timers: Timers;

  constructor(initial: unknown, deps: BadgeDeps = {}) {
    this.mode = initial === 'stopped' ? 'stopped' : 'working';
    this.cmd = deps.cmd ?? shellBadgeCommands;
    this.shell = deps.shell ?? inShell;
    this.timers = deps.timers ?? pageTimers;
  }

  start(): void {
    if (!this.shell) return;
    this.tick();
  }

  private tick(): void {
    if (!this.alive) return;
    this.timer = this.timers.setTimeout(() => this.tick(), TASK_POLL_MS);
    if (this.polling) return;
    this.polling = true;
    this.cmd.status().then(
      (v) => {
        this.polling = false;
        if (!this.alive) return;
        const task = readTask(v);
        if (task?.task_id !== this.task?.task_id) this.error = '';
        // an accepted stop cannot be taken back: a status read before the task saw the cancel
        // does not offer Stop again
        else if (task && this.task?.stopping) task.stopping = true;
        this.task = task;
      },
      (e) => {
        this.polling = false;
        logFailure('agent badge: read the task status', e, 'once');
      }
    );
  }

  /** `agent-badge`: "working" or "stopped"; any other text leaves the badge as it is. */
  onEvent(text: unknown): void {
    if (text === 'working' || text === 'stopped') this.mode = text;
  }

  async stop(): Promise<void> {
    const task = this.task;
    if (!task || task.stopping) return;
    const same = () => this.alive && this.task?.task_id === task.task_id;
    try {
      await this.cmd.cancel(task.task_id);
      if (same() && this.task) this.task = { ...this.task, stopping: true };
    } catch {
      if (same()) this.error = t('agentBadge.stopError');
    }
  }

  dispose(): void {
    this.alive = false;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }
}
