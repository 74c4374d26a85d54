// The Organization view on the preview's organization API: the role matrix, the sole-owner rules,
// the name rule, reading invites by link and by code, and the typed-name delete.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bootDone, openPage, setUp } from './harness.mjs';

let env;
before(async () => (env = await setUp()));
after(async () => env?.tearDown());

const CODE = `inv_${'Pr3view-Invite_Code'.padEnd(43, 'x')}`;

async function openOrgs() {
  const p = await openPage(env, '/?orgs');
  await bootDone(p.page);
  await p.page.locator('[data-org-view] [data-org-list]').waitFor();
  return p;
}

async function openOrg(page, name) {
  await page.locator('[data-org-row]', { hasText: name }).locator('[data-open]').click();
  await page.locator('[data-members]').waitFor();
  assert.equal(await page.locator('[data-org-title]').innerText(), name);
}

const row = (page, name) => page.locator('[data-member]', { hasText: name });
const counts = (page, selector) => page.locator(selector).count();

/** Sets a field's text without the field's length limit, as a paste from a script could. */
const setRaw = (locator, value) =>
  locator.evaluate((el, v) => {
    el.value = v;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, value);

test('the sole owner can neither leave nor step down; with two owners both work, and as admin the page narrows', async () => {
  const p = await openOrgs();
  const page = p.page;
  assert.deepEqual(await page.locator('[data-org-row] [data-org-name]').allInnerTexts(), ['Acme IT', 'Build Team']);
  await openOrg(page, 'Acme IT');

  // owner: every section, a selector on every row, Remove on every other row, both invite roles
  assert.equal(await counts(page, '[data-details]'), 1);
  assert.equal(await counts(page, '[data-invites]'), 1);
  assert.equal(await counts(page, '[data-role-select]'), 3);
  assert.equal(await counts(page, '[data-remove-member]'), 2);
  assert.deepEqual(await page.locator('[data-invite-role] option').evaluateAll((els) => els.map((e) => e.value)), ['member', 'admin']);
  assert.equal(await counts(page, '[data-delete]'), 1);
  await page.locator('[data-activity] [data-event]').nth(5).waitFor();
  assert.equal(await page.locator('[data-event-text]').first().innerText(), 'Preview User gave Ana Lima “control” access to “Support”.');
  assert.equal(await page.locator('[data-event-text]').last().innerText(), 'Preview User made the organization “Acme IT”.');
  assert.equal(await counts(page, '[data-older]'), 0);

  const leave = page.locator('[data-leave]');
  assert.equal(await leave.isDisabled(), true);
  assert.equal(await page.locator('[data-leave-text]').innerText(), 'You are the only owner. Make a different member an owner, or delete the organization.');

  const mine = row(page, 'Preview User').locator('[data-role-select]');
  await mine.selectOption('admin');
  await row(page, 'Preview User').locator('[data-member-error]').waitFor();
  assert.equal(await row(page, 'Preview User').locator('[data-member-error]').innerText(), 'The organization must have an owner. Make a different member an owner first.');
  assert.equal(await mine.inputValue(), 'owner');

  // a second owner: leaving is offered and stepping down works
  await row(page, 'Ana Lima').locator('[data-role-select]').selectOption('owner');
  await page.waitForFunction(() => !document.querySelector('[data-leave]')?.disabled);
  assert.equal(await page.locator('[data-leave-text]').innerText(), 'Your devices go out of its groups, and you lose the access to its devices. An owner or an admin can invite you again.');
  await mine.selectOption('admin');

  // admin: no selectors, Remove only for members, member invites only, no delete
  await page.locator('[data-kicker]', { hasText: 'Admin' }).waitFor();
  assert.equal(await counts(page, '[data-role-select]'), 0);
  assert.equal(await counts(page, '[data-details]'), 1);
  assert.equal(await counts(page, '[data-remove-member]'), 1);
  assert.equal(await row(page, 'Ben Okafor').locator('[data-remove-member]').count(), 1);
  assert.equal(await row(page, 'Ana Lima').locator('[data-remove-member]').count(), 0);
  const inviteRole = page.locator('[data-invite-role]');
  assert.deepEqual(await inviteRole.locator('option').evaluateAll((els) => els.map((e) => e.value)), ['member']);
  assert.equal(await inviteRole.isDisabled(), true);
  assert.match(await page.locator('[data-invites] .qy-help').first().innerText(), /Only an owner can invite an admin\.$/);
  assert.equal(await counts(page, '[data-delete]'), 0);

  await page.locator('[data-make-invite]').click();
  await page.locator('[data-new-invite]').waitFor();
  assert.match(await page.locator('[data-invite-link]').inputValue(), /#\/org\/join\/inv_[A-Za-z0-9_-]{43}$/);

  await row(page, 'Ben Okafor').locator('[data-remove-member]').click();
  await page.locator('[data-testid="org-confirm"] [data-confirm]').click();
  await row(page, 'Ben Okafor').waitFor({ state: 'detached' });
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('a member sees the members and nothing to manage', async () => {
  const p = await openOrgs();
  const page = p.page;
  await openOrg(page, 'Build Team');
  assert.equal(await page.locator('[data-kicker]').textContent(), 'Organization · Member');
  for (const selector of ['[data-details]', '[data-invites]', '[data-activity]', '[data-role-select]', '[data-remove-member]', '[data-delete]']) {
    assert.equal(await counts(page, selector), 0, selector);
  }
  assert.deepEqual(await page.locator('[data-member] [data-member-name]').allInnerTexts(), ['Kim Sato', 'Preview User']);
  assert.equal(await page.locator('[data-leave]').isDisabled(), false);
  await page.locator('[data-leave]').click();
  await page.locator('[data-testid="org-confirm"] [data-confirm]').click();
  await page.locator('[data-org-list]').waitFor();
  assert.deepEqual(await page.locator('[data-org-row] [data-org-name]').allInnerTexts(), ['Acme IT']);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('names: white space runs become one blank, 81 characters and blanks are refused', async () => {
  const p = await openOrgs();
  const page = p.page;
  const make = page.locator('[data-make]');
  await page.locator('[data-new-name]').fill('   ');
  assert.equal(await make.isDisabled(), true);
  await setRaw(page.locator('[data-new-name]'), 'x'.repeat(81));
  await make.click();
  assert.equal(await page.locator('[data-new-error]').innerText(), 'Give the organization a name of 1 to 80 characters.');
  await page.locator('[data-new-name]').fill('  Field   Ops  ');
  await make.click();
  await page.locator('[data-org-title]', { hasText: 'Field Ops' }).waitFor();
  assert.equal(await page.locator('[data-kicker]').textContent(), 'Organization · Owner');

  const name = page.locator('[data-name]');
  const save = page.locator('[data-save-name]');
  await name.fill('  Field Ops ');
  assert.equal(await save.isDisabled(), true);
  await name.fill('   ');
  assert.equal(await save.isDisabled(), true);
  await setRaw(name, 'y'.repeat(81));
  await save.click();
  assert.equal(await page.locator('[data-name-error]').innerText(), 'Give the organization a name of 1 to 80 characters.');
  await name.fill('  Acme   IT  ');
  await save.click();
  await page.locator('[data-name-saved]').waitFor();
  assert.equal(await page.locator('[data-org-title]').innerText(), 'Acme IT');
  assert.equal(await name.inputValue(), 'Acme IT');
  await page.locator('[data-all]').click();
  assert.deepEqual(await page.locator('[data-org-row] [data-org-name]').allInnerTexts(), ['Acme IT', 'Acme IT', 'Build Team']);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('invites: a whole link and the bare code read the same invite, a short tail is no invite, and joining opens it', async () => {
  const p = await openOrgs();
  const page = p.page;
  const field = page.locator('[data-join-text]');
  const boxes = [];
  for (const text of [`https://account.example.com/#/org/join/${CODE}?ref=mail`, `  ${CODE} `]) {
    await field.fill(text);
    await page.locator('[data-join-read]').click();
    await page.locator('[data-invite-box]').waitFor();
    boxes.push(await page.locator('[data-invite-box]').innerText());
  }
  assert.equal(boxes[0], boxes[1]);
  assert.match(boxes[0], /Design Studio/);
  assert.match(boxes[0], /Join as member · stops in 6 days/);

  await field.fill(CODE.slice(0, -1));
  assert.equal(await counts(page, '[data-invite-box]'), 0);
  await page.locator('[data-join-read]').click();
  assert.equal(await page.locator('[data-join-error]').innerText(), 'This is not a Quillory invite link. Copy all of the link, then paste it again.');

  await field.fill(CODE);
  await page.locator('[data-join-read]').click();
  await page.locator('[data-join-go]').click();
  await page.locator('[data-org-title]', { hasText: 'Design Studio' }).waitFor();
  assert.equal(await page.locator('[data-kicker]').textContent(), 'Organization · Member');

  await page.locator('[data-all]').click();
  await field.fill(CODE);
  await page.locator('[data-join-read]').click();
  assert.match(await page.locator('[data-join-error]').innerText(), /^This invite is not valid any more\./);
  assert.deepEqual(p.problems, []);
  await p.close();
});

test('delete stays disabled until the exact name is typed', async () => {
  const p = await openOrgs();
  const page = p.page;
  await openOrg(page, 'Acme IT');
  await page.locator('[data-delete]').click();
  const dialog = page.locator('[data-testid="org-confirm"]');
  const go = dialog.locator('[data-confirm]');
  assert.equal(await go.isDisabled(), true);
  for (const typed of ['acme it', 'ACME IT', 'Acme', 'Acme IT!']) {
    await dialog.locator('[data-confirm-name]').fill(typed);
    assert.equal(await go.isDisabled(), true, typed);
  }
  await dialog.locator('[data-confirm-name]').fill('  Acme IT ');
  assert.equal(await go.isDisabled(), false);
  await p.shot('org-delete');
  await go.click();
  await page.locator('[data-org-list]').waitFor();
  assert.deepEqual(await page.locator('[data-org-row] [data-org-name]').allInnerTexts(), ['Build Team']);
  assert.deepEqual(p.problems, []);
  await p.close();
});
