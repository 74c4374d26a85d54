// The texts of the reasons a terminal closes, as the host or this app gives them.

import { t, type MessageKey } from '../i18n';

const KNOWN = ['closed', 'view-only', 'off', 'limit', 'game', 'lost', 'no-answer', 'session', 'not-allowed'] as const;

/** "exit:<code>", "spawn:<error>", one of the known words, or anything else as given. */
export function reasonText(reason: string): string {
  if (reason.startsWith('exit:')) return t('terminal.exited', { code: reason.slice(5) });
  if (reason.startsWith('spawn:')) return t('terminal.spawnFailed', { error: reason.slice(6) });
  if ((KNOWN as readonly string[]).includes(reason)) return t(`terminal.reason.${reason}` as MessageKey);
  return t('terminal.reason.other', { reason });
}
