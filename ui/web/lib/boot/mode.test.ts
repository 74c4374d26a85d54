import { describe, expect, it } from 'vitest';
import { initialView, isPopup, rootContent, windowMode, type ModeGlobals } from './mode';

const content = (search: string, globals: ModeGlobals = {}) => rootContent(windowMode(globals, new URLSearchParams(search)));

describe('window mode', () => {
  it.each([
    ['?session=12', 'session'],
    ['?session=12a', 'main'],
    ['?session=-1', 'main'],
    ['?session=9007199254740992', 'main'],
    ['?session=9007199254740991', 'session'],
    ['?draw', 'draw'],
    ['?draw=off', 'draw'],
    ['?draw&conns', 'main'],
    ['?annotOverlay', 'overlay'],
    ['?agentBadge', 'agentBadge'],
    ['?approve=5&peer=Bob&pw=otp', 'approval'],
    ['?files=3', 'files'],
    ['?terminal=3&standalone', 'terminal'],
    ['', 'main'],
    ['?session=4&files=2', 'session']
  ])('%s opens %s', (search, want) => {
    expect(content(search)).toBe(want);
  });

  it('prefers a files global over a terminal query', () => {
    expect(content('?terminal=2', { __FILES__: { id: 7, peer: 'Desk' } })).toBe('files');
  });

  it('reads the globals before the query', () => {
    const m = windowMode({ __APPROVE__: { id: 9, peer: 'Ann' }, __TERMINAL__: { id: 4, peer: 'Box', standalone: 1 } }, new URLSearchParams('?approve=1'));
    expect(m.approval).toEqual({ id: 9, peer: 'Ann', pw: 'none' });
    expect(m.terminal).toEqual({ id: 4, peer: 'Box', standalone: true });
    expect(windowMode({ __ANNOT_OVERLAY__: true }, new URLSearchParams()).annot).toBe('overlay');
    expect(windowMode({ __AGENT_BADGE__: { task: 't1' } }, new URLSearchParams()).agentBadge).toEqual({ task: 't1' });
  });

  it('reads the claim of a viewer known by its address only when the backend gives one', () => {
    const claimed = windowMode({ __APPROVE__: { id: 3, peer: '10.0.0.3:5', pw: 'wait', name: 'vm', device: '123 456 789' } }, new URLSearchParams());
    expect(claimed.approval).toEqual({ id: 3, peer: '10.0.0.3:5', pw: 'wait', claim: { name: 'vm', device: '123 456 789' } });
    const plain = windowMode({ __APPROVE__: { id: 3, peer: '10.0.0.3:5', pw: 'wait' } }, new URLSearchParams());
    expect(plain.approval && 'claim' in plain.approval).toBe(false);
  });

  it('fills the query forms with their defaults', () => {
    const m = windowMode({}, new URLSearchParams('?files=abc&approve=2'));
    expect(m.files).toEqual({ id: 0, peer: 'Office PC' });
    expect(m.approval).toEqual({ id: 2, peer: '', pw: 'none' });
    expect(windowMode({}, new URLSearchParams('?draw=off')).annot).toBe('drawOff');
    expect(windowMode({}, new URLSearchParams('?terminal=5')).terminal).toEqual({ id: 5, peer: 'Office PC', standalone: false });
  });

  it('counts every mode but the main window as a popup', () => {
    expect(isPopup(windowMode({}, new URLSearchParams('?files=1')))).toBe(true);
    expect(isPopup(windowMode({}, new URLSearchParams('?tunnels')))).toBe(false);
  });

  it.each([
    ['?tunnels', 'tunnels'],
    ['?scripts', 'scripts'],
    ['?orgs', 'orgs'],
    ['?filesPage', 'files'],
    ['', 'home']
  ])('initial view of %s is %s', (search, view) => {
    expect(initialView(new URLSearchParams(search))).toBe(view);
  });
});
