// The preview's script API of the account server (the paths under /v1/scripts of
// `account_scripts_call`): two sample scripts, runs that finish 1.5 s after they start, and the
// server's refusals with their statuses and texts.

import type { CmdError } from '../ipc/types';
import { readiness, RUN_STATES, type Run, type RunResult, type Script } from '../views/scripts/rules';

type Device = { id: string; name: string; platform: string; online: boolean; allow_shell?: boolean };

const RUN_MS = 1_500;
const RUNS_LISTED = 20;
const PREVIEW_CHARS = 200;
const DEFAULT_TIMEOUT = 60;

const fail = (status: number, detail: string): CmdError => ({ status, detail });
const OFFLINE = 'The device is offline.';
const REFUSED = 'Commands are off on this device. Turn on “Allow AI agents to run commands” on it, on the AI agent page of Quillory.';
const DISK_TABLE = 'Filesystem      Size  Used Avail Use% Mounted on\n/dev/nvme0n1p2  476G  301G  151G  67% /';

export function previewScripts(devices: () => Device[]) {
  const now = () => new Date().toISOString();
  let nextScript = 3;
  let nextRun = 1;
  const scripts: Script[] = [
    { id: 's1', name: 'Disk space', body: 'df -h /', created_at: now(), updated_at: now() },
    { id: 's2', name: 'Uptime', body: 'uptime', created_at: now(), updated_at: now() }
  ];
  const runs: Run[] = [];

  const finish = (run: Run, body: string) => {
    for (const r of run.results) {
      if (r.state !== 'running') continue;
      if (body.includes('fail')) Object.assign(r, { state: 'failed', exit_code: 1, stderr: 'command failed' });
      else {
        const first = body.split('\n').find((l) => l.trim() !== '') ?? '';
        Object.assign(r, { state: 'done', exit_code: 0, stdout: body.includes('df') ? DISK_TABLE : `${r.device_name}: ${first}` });
      }
    }
  };

  const start = (b: Record<string, unknown>) => {
    const body = String(b.body ?? '');
    if (body.trim() === '') throw fail(422, 'The script is empty.');
    const ids = Array.isArray(b.devices) ? b.devices.map(String) : [];
    if (ids.length === 0) throw fail(422, 'Select at least one device.');
    const mine = devices();
    const chosen = ids.map((id) => mine.find((d) => d.id === id));
    if (chosen.some((d) => !d)) throw fail(422, 'A selected device is not a device of this account.');
    const results: RunResult[] = (chosen as Device[]).map((d) => {
      const why = readiness({ platform: d.platform, online: d.online, allow_shell: d.allow_shell === true });
      const state = why === 'ready' ? 'running' : why === 'offline' ? 'offline' : 'refused';
      const error = state === 'offline' ? OFFLINE : state === 'refused' ? REFUSED : '';
      return { device_id: d.id, device_name: d.name, state, exit_code: null, timed_out: false, error, stdout: '', stderr: '' };
    });
    const run: Run & { body: string; timeout_seconds: number } = {
      id: `run-${nextRun++}`, name: String(b.name ?? ''), created_at: now(), results, body,
      timeout_seconds: typeof b.timeout_seconds === 'number' ? b.timeout_seconds : DEFAULT_TIMEOUT
    };
    runs.unshift(run);
    setTimeout(() => finish(run, body), RUN_MS);
    return { run: structuredClone(run) };
  };

  const summary = (run: Run & { body?: string }) => {
    const counts = Object.fromEntries(RUN_STATES.map((s) => [s, run.results.filter((r) => r.state === s).length]));
    return { id: run.id, name: run.name, preview: (run.body ?? '').slice(0, PREVIEW_CHARS), created_at: run.created_at, counts };
  };

  const script = (id: string) => {
    const found = scripts.find((s) => s.id === id);
    if (!found) throw fail(404, 'Unknown script.');
    return found;
  };

  const checked = (b: Record<string, unknown>) => {
    const name = String(b.name ?? '').trim();
    if (name === '') throw fail(422, 'Give the script a name.');
    const body = String(b.body ?? '');
    if (body.trim() === '') throw fail(422, 'The script is empty.');
    return { name, body };
  };

  return ({ method, path, body }: Record<string, unknown>): unknown => {
    const b = (body ?? {}) as Record<string, unknown>;
    const p = String(path ?? '');
    const runId = /^\/v1\/scripts\/runs\/([^/]+)$/.exec(p);
    const scriptId = /^\/v1\/scripts\/([^/]+)$/.exec(p);
    if (p === '/v1/scripts' && method === 'GET') return { scripts: structuredClone([...scripts].sort((x, y) => x.name.localeCompare(y.name))) };
    if (p === '/v1/scripts' && method === 'POST') {
      const s = { id: `s${nextScript++}`, ...checked(b), created_at: now(), updated_at: now() };
      scripts.push(s);
      return { script: structuredClone(s) };
    }
    if (p === '/v1/scripts/runs' && method === 'GET') return { runs: runs.slice(0, RUNS_LISTED).map(summary) };
    if (p === '/v1/scripts/runs' && method === 'POST') return start(b);
    if (runId && method === 'GET') {
      const run = runs.find((r) => r.id === decodeURIComponent(runId[1]));
      if (!run) throw fail(404, 'Unknown run.');
      const { id, name, created_at, results } = run;
      return { run: structuredClone({ id, name, created_at, results }) };
    }
    if (scriptId && method === 'PATCH') {
      const s = script(decodeURIComponent(scriptId[1]));
      Object.assign(s, checked(b), { updated_at: now() });
      return { script: structuredClone(s) };
    }
    if (scriptId && method === 'DELETE') {
      const s = script(decodeURIComponent(scriptId[1]));
      scripts.splice(scripts.indexOf(s), 1);
      return null;
    }
    throw fail(404, 'Not found.');
  };
}
