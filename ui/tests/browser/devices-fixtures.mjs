// What the Devices view's browser tests share: the backend answers of a signed-in account, the
// address book put in place before the page starts, and opening the view.
import { bootDone, openPage } from './harness.mjs';
import { HOST, SIGNED_IN } from './frame-fixtures.mjs';

/** A saved address-book entry as the page stores it. */
export const entry = (id, name, extra = {}) => ({ id, name, cat: 'pc', fav: false, saved: true, lastConnected: null, gameConnected: null, ...extra });

/** A page script that stores `list` as the address book before the page's own scripts run. */
export const peersInit = (list) => new Function(`localStorage.setItem('quillory.peers.v1', ${JSON.stringify(JSON.stringify(list))});`);

/** The answers of a signed-in account with `devices` and nothing else, changed by `extra`. */
export function deviceAnswers(devices, extra = {}) {
  return {
    account_status: { ok: SIGNED_IN },
    ...HOST,
    account_devices: { ok: devices },
    account_shared_devices: { ok: [] },
    account_guest_machines: { ok: [] },
    account_presence: { ok: [] },
    account_alerts: { ok: [] },
    peer_password_ids: { ok: [] },
    lan_devices: { ok: [] },
    ...extra
  };
}

/** Opens the Devices view over the fake bridge with these answers and this address book. */
export async function openDevices(env, answers, peers = []) {
  const p = await openPage(env, '/', { bridge: { answers }, init: peersInit(peers) });
  await bootDone(p.page);
  await p.page.locator('[data-nav="devices"]').first().click();
  await p.page.locator('[data-devices-view]').waitFor();
  return p;
}
