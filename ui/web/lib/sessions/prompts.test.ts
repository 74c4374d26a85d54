// The password prompt queue, the target match rule and the connection error mapping.
import { describe, expect, it } from 'vitest';
import { t } from '../i18n';
import { connectErrorText } from './connErr';
import { PasswordQueue } from './prompts.svelte';
import { targetsMatch } from './target';

function queue() {
  const sent: [number, string | null][] = [];
  const calls: string[] = [];
  const q = new PasswordQueue({
    submit: async (req, password) => void sent.push([req, password]),
    begin: (peer) => void calls.push(`begin ${peer}`),
    resume: (peer) => void calls.push(`resume ${peer}`)
  });
  return { q, sent, calls };
}

describe('password prompt queue', () => {
  it('a re-ask during the check keeps the typed text and shows the wrong-password text', () => {
    const { q, sent, calls } = queue();
    q.receive({ req: 1, peer: '123 456 789' });
    q.input = 'abcd-efgh';
    q.submit();
    expect(q.checking).toBe(true);
    expect(sent).toEqual([[1, 'abcd-efgh']]);
    q.submit();
    expect(sent).toHaveLength(1);
    q.receive({ req: 2, peer: '123 456 789' });
    expect(q.current).toEqual({ req: 2, peer: '123 456 789' });
    expect(q.length).toBe(1);
    expect(q.checking).toBe(false);
    expect(q.input).toBe('abcd-efgh');
    expect(q.error).toBe('Wrong password, try again.');
    expect(calls).toEqual(['begin 123 456 789', 'resume 123 456 789', 'begin 123 456 789']);
  });

  it('cancel sends null and the next prompt opens with an empty field', () => {
    const { q, sent, calls } = queue();
    q.receive({ req: 1, peer: 'a' });
    q.receive({ req: 2, peer: 'b' });
    q.receive({ req: 2, peer: 'b' });
    expect(q.length).toBe(2);
    q.input = 'typed';
    q.cancel();
    expect(sent).toEqual([[1, null]]);
    expect(q.current).toEqual({ req: 2, peer: 'b' });
    expect(q.input).toBe('');
    expect(calls.at(-1)).toBe('resume a');
  });

  it('armAuto answers only the first request of its target, without a prompt', () => {
    const { q, sent, calls } = queue();
    q.armAuto('123456789', 'secret');
    q.receive({ req: 5, peer: '192.168.1.9' });
    q.receive({ req: 6, peer: '123 456 789' });
    q.receive({ req: 6, peer: '123 456 789' });
    expect(sent).toEqual([[6, 'secret']]);
    q.receive({ req: 7, peer: '123 456 789' });
    expect(sent).toHaveLength(1);
    expect(q.queue.map((r) => r.req)).toEqual([5, 7]);
    expect(calls).toEqual(['begin 192.168.1.9', 'begin 123 456 789']);
  });

  it('a prompt for an address closes when the connect to the address with a port ends', () => {
    const { q } = queue();
    q.receive({ req: 1, peer: '192.168.1.5' });
    expect(q.has('192.168.1.5:50311')).toBe(true);
    q.closeFor('192.168.1.5:50311');
    expect(q.current).toBeUndefined();
  });

  it('a failing or throwing answer is ignored; after dispose nothing is taken', () => {
    const q = new PasswordQueue({
      submit: (req) => {
        if (req === 1) throw new Error('boom');
        return Promise.reject('no');
      }
    });
    q.receive({ req: 1, peer: 'a' });
    expect(() => q.submit()).not.toThrow();
    q.receive({ req: 2, peer: 'b' });
    expect(() => q.cancel()).not.toThrow();
    q.dispose();
    q.receive({ req: 3, peer: 'c' });
    expect(q.length).toBe(0);
  });
});

describe('target match rule', () => {
  it.each([
    ['123 456 789', '123456789', true],
    ['192.168.1.5', '192.168.1.5:50311', true],
    ['192.168.1.5:50311', '192.168.1.5', true],
    ['192.168.1.5:1', '192.168.1.5:2', false],
    ['192.168.1.50', '192.168.1.5', false],
    ['123456789', '987654321', false]
  ])('%s ~ %s: %s', (a, b, want) => expect(targetsMatch(a, b)).toBe(want));
});

describe('connection error mapping', () => {
  it.each([
    ['HOST_KEY_MISMATCH: 123 456 789', t('connErr.hostKey', { id: '123 456 789' })],
    ['IDENTITY_CHANGED:987654321', t('connErr.identityChanged', { id: '987654321' })],
    ['Connect-Timed-Out', t('connErr.timeout')],
    ['relay did not respond (is it reachable?)', t('connErr.relayDown')],
    ['target 123456789 could not be reached via the relay', t('connErr.peerUnreachable')],
    ['not registered with a relay yet', t('connErr.notOnline')],
    ['direct P2P connection failed and relay fallback is disabled', t('connErr.p2pFailed')],
    ['Network is unreachable (os error 101)', t('connErr.unreachable')],
    ['Connection refused (os error 111)', t('connErr.unreachable')],
    ['operation timed out', t('connErr.unreachable')],
    ['Connection denied.', 'Connection denied.'],
    ['go online first', 'go online first'],
    ['HOST_KEY_MISMATCH:', 'HOST_KEY_MISMATCH:']
  ])('%s', (message, text) => expect(connectErrorText(message)).toBe(text));

  it('gives the relay text its own wording', () => {
    expect(connectErrorText('relay did not respond (is it reachable?)')).toBe(
      'Could not reach the relay server — check your internet connection and the relay setting.'
    );
  });
});
