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

/** A test on the organization list: `body(p, page)` runs on it, then the page must have logged no problem. */
function orgTest(name, body) {
  test(name, async () => {
    const p = await openOrgs();
    await body(p, p.page);
    assert.deepEqual(p.problems, []);
    await p.close();
  });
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

orgTest('the sole owner can neither leave nor step down; with two owners both work, and as admin the page narrows', async (p, page) => {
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
});

orgTest('a member sees the members and nothing to manage', async (p, page) => {
  await openOrg(page, 'Build Team');
  assert.equal(await page.locator('[data-kicker]').textContent(), 'Organization · Member');
  for (const selector of ['[data-details]', '[data-invites]', '[data-sso]', '[data-activity]', '[data-role-select]', '[data-remove-member]', '[data-delete]']) {
    assert.equal(await counts(page, selector), 0, selector);
  }
  assert.deepEqual(await page.locator('[data-member] [data-member-name]').allInnerTexts(), ['Kim Sato', 'Preview User']);
  assert.equal(await page.locator('[data-leave]').isDisabled(), false);
  await page.locator('[data-leave]').click();
  await page.locator('[data-testid="org-confirm"] [data-confirm]').click();
  await page.locator('[data-org-list]').waitFor();
  assert.deepEqual(await page.locator('[data-org-row] [data-org-name]').allInnerTexts(), ['Acme IT']);
});

orgTest('names: white space runs become one blank, 81 characters and blanks are refused', async (p, page) => {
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
});

orgTest('invites: a whole link and the bare code read the same invite, a short tail is no invite, and joining opens it', async (p, page) => {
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
});

orgTest('delete stays disabled until the exact name is typed', async (p, page) => {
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
});

orgTest('SSO: the provider checks, the secret kept, "Require SSO" needs a verified domain, domains by two clicks, an admin reads only', async (p, page) => {
  await openOrg(page, 'Acme IT');
  const sso = page.locator('[data-sso]');
  await sso.locator('[data-sso-form]').waitFor();
  assert.equal(await sso.locator('[data-sso-pill]').innerText(), 'Required');
  assert.equal(await sso.locator('[data-provider="google"]').isChecked(), true);
  assert.deepEqual(await sso.locator('[data-domain] b').allInnerTexts(), ['acme.example', 'acme-labs.example']);
  const save = sso.locator('[data-sso-save]');
  const error = sso.locator('[data-sso-error]');

  await sso.locator('[data-provider="microsoft"]').check();
  await sso.locator('[data-tenant]').fill('Common');
  await save.click();
  assert.equal(await error.innerText(), 'Type the tenant ID of your organization (not “common” or “organizations”).');
  await sso.locator('[data-provider="oidc"]').check();
  for (const bad of ['http://id.example.com', 'https://id.example.com/?x=1', 'https://id.example.com/#top']) {
    await sso.locator('[data-issuer]').fill(bad);
    await save.click();
    assert.equal(await error.innerText(), 'Type the issuer URL of the provider. It starts with https://.', bad);
  }
  await sso.locator('[data-issuer]').fill('https://id.example.com/realm///');
  assert.equal(await sso.locator('[data-secret]').getAttribute('placeholder'), 'Saved');
  await save.click();
  await sso.locator('[data-sso-notice]').waitFor();
  assert.equal(await sso.locator('[data-sso-notice]').innerText(), 'The SSO settings are saved.');
  assert.equal(await sso.locator('[data-issuer]').inputValue(), 'https://id.example.com/realm');

  // the last verified domain goes (two clicks), which turns "Require SSO" off
  const verified = sso.locator('[data-domain="acme.example"]');
  await verified.locator('[data-domain-remove]').click();
  assert.equal(await verified.locator('[data-domain-remove]').innerText(), 'Click again to remove');
  await verified.locator('[data-domain-remove]').click();
  await verified.waitFor({ state: 'detached' });
  await sso.locator('[data-sso-pill="on"]').waitFor();
  await sso.locator('[data-require]').click();
  assert.equal(await sso.locator('[data-require-warning]').innerText(), 'Verify a domain first: “Require SSO” needs a verified domain.');
  await save.click();
  assert.equal(await error.innerText(), 'Verify a domain first: “Require SSO” needs a verified domain.');

  // a pasted address adds its domain; a single label and a numeric last label are refused
  const field = sso.locator('[data-domain-new]');
  for (const bad of ['intranet', 'acme.42']) {
    await field.fill(bad);
    await sso.locator('[data-domain-add]').click();
    assert.equal(await sso.locator('[data-domain-error]').innerText(), 'Type a domain name, for example company.example.', bad);
  }
  const remove = sso.locator('[data-sso-remove]');
  await remove.click();
  assert.equal(await remove.innerText(), 'Click again to remove');
  await field.fill('Ana.Lima@Acme-Two.Example.');
  await sso.locator('[data-domain-add]').click();
  await sso.locator('[data-domain="acme-two.example"]').waitFor();
  assert.equal(await sso.locator('[data-domain-notice]').innerText(), 'acme-two.example is added. Add its TXT record, then click Verify.');
  assert.equal(await remove.innerText(), 'Remove SSO');
  const added = sso.locator('[data-domain="acme-two.example"]');
  assert.equal(await added.getByRole('textbox', { name: 'TXT record name' }).inputValue(), '_quillory.acme-two.example');
  await added.locator('[data-verify]').click();
  await added.locator('[data-domain-state]', { hasText: /^Verified$/ }).waitFor();
  await p.shot('org-sso');

  // as an admin: every field disabled, no action buttons
  await row(page, 'Ana Lima').locator('[data-role-select]').selectOption('owner');
  await page.waitForFunction(() => !document.querySelector('[data-leave]')?.disabled);
  await row(page, 'Preview User').locator('[data-role-select]').selectOption('admin');
  await page.locator('[data-kicker]', { hasText: 'Admin' }).waitFor();
  await sso.locator('.qy-help', { hasText: 'Only an owner of the organization can change these settings.' }).waitFor();
  const fields = await sso.locator('[data-sso-form] fieldset input, [data-require]').evaluateAll((els) => els.map((e) => e.matches(':disabled')));
  assert.ok(fields.length >= 5 && fields.every((d) => d), String(fields));
  for (const selector of ['[data-sso-save]', '[data-sso-remove]', '[data-domain-form]', '[data-verify]', '[data-domain-remove]', '[data-secret]']) {
    assert.equal(await sso.locator(selector).count(), 0, selector);
  }
  assert.equal(await sso.locator('[data-secret-state]').innerText(), 'Saved');
});

orgTest('groups: access offered only to members without it, levels and devices change, a group is made, renamed and deleted', async (p, page) => {
  await openOrg(page, 'Acme IT');
  const groups = page.locator('[data-groups]');
  assert.equal(await groups.locator('[data-groups-count]').innerText(), '2 groups');
  const office = page.getByRole('region', { name: 'Group Office' });
  const support = page.getByRole('region', { name: 'Group Support' });
  assert.equal(await office.locator('[data-group-counts]').innerText(), '2 devices · 1 member with access');

  // only Ben (a member without an entry) may be given access; Ana is an admin
  assert.deepEqual(await office.getByRole('combobox', { name: 'Member' }).locator('option').allInnerTexts(), ['Ben Okafor']);
  assert.deepEqual(await office.getByRole('combobox', { name: 'Access level' }).locator('option').evaluateAll((els) => els.map((e) => e.value)), ['control', 'full', 'view']);
  assert.equal(await support.locator('[data-all-have]').innerText(), 'All the members have access. Owners and admins do not need it.');
  await office.locator('[data-give]').click();
  await office.locator('[data-access="Ben Okafor"]').waitFor();
  assert.equal(await office.getByRole('combobox', { name: 'Access of Ben Okafor' }).inputValue(), 'control');
  assert.equal(await office.locator('[data-all-have]').count(), 1);
  await office.getByRole('combobox', { name: 'Access of Ben Okafor' }).selectOption('full');
  await office.locator('[data-access="Ben Okafor"] .qy-help', { hasText: 'Controls the devices, with the terminal and the files' }).waitFor();
  await office.getByRole('button', { name: 'Remove the access of Ben Okafor' }).click();
  await office.locator('[data-access="Ben Okafor"]').waitFor({ state: 'detached' });

  // the user's own devices: online ones first, one added, the other person's device named as theirs
  assert.deepEqual(await office.locator('[data-group-device] b').allInnerTexts(), ['Office PC', 'Front desk PC']);
  assert.equal(await office.locator('[data-group-device="Front desk PC"] [data-remove-device]').getAttribute('title'), 'Take the device of Ben Okafor out of the group');
  const pick = office.getByRole('combobox', { name: 'Your device to add to Office' });
  assert.deepEqual(await pick.locator('option').allInnerTexts(), ['Rack KVM', 'This computer', 'Workshop board']);
  await pick.selectOption({ label: 'Rack KVM' });
  await office.locator('[data-add-device]').click();
  await office.locator('[data-group-device="Rack KVM"]').waitFor();
  assert.equal(await office.locator('[data-group-device="Rack KVM"] .qy-help').innerText(), 'Your device · NanoKVM-Pro');
  assert.deepEqual(await pick.locator('option').allInnerTexts(), ['This computer', 'Workshop board']);
  assert.equal(await pick.inputValue(), 'dev-1');

  // a new group, renamed (the same name sends nothing), switched for agents, then deleted
  await groups.locator('[data-new-group-name]').fill('  Front   desk ');
  await groups.locator('[data-make-group]').click();
  const desk = page.getByRole('region', { name: 'Group Front desk' });
  await desk.waitFor();
  assert.equal(await desk.locator('[data-no-devices]').innerText(), 'No devices in this group yet.');
  await desk.locator('[data-rename]').click();
  await desk.locator('[data-rename-save]').click();
  await desk.locator('[data-rename-form]').waitFor({ state: 'detached' });
  await desk.locator('[data-rename]').click();
  await desk.getByRole('textbox', { name: 'Name of the group' }).fill('Reception');
  await desk.locator('[data-rename-save]').click();
  const reception = page.getByRole('region', { name: 'Group Reception' });
  await reception.waitFor();
  await reception.locator('[data-agents]').check();
  await page.locator('[data-event-text]', { hasText: 'Preview User let the AI agents of the members control the devices of “Reception”.' }).waitFor();
  assert.equal(await page.locator('[data-event-text]', { hasText: 'changed the name of the group “Front desk” to “Reception”' }).count(), 1);
  await reception.locator('[data-delete-group]').click();
  const dialog = page.locator('[data-testid="org-confirm"]');
  assert.match(await dialog.innerText(), /The 0 devices of the group stay/);
  await dialog.locator('[data-confirm]').click();
  await reception.waitFor({ state: 'detached' });
  await p.shot('org-groups');
});

orgTest('groups as a member: own devices in and out, the AI agent switch only while on and fixed', async (p, page) => {
  await openOrg(page, 'Build Team');
  const groups = page.locator('[data-groups]');
  assert.equal(await groups.locator('[data-new-group]').count(), 0);
  assert.equal(await groups.locator('[data-rename], [data-delete-group], [data-give], [data-access-level]').count(), 0);
  const ci = page.getByRole('region', { name: 'Group CI machines' });
  const rigs = page.getByRole('region', { name: 'Group Test rigs' });
  assert.equal(await ci.locator('[data-agents]').isChecked(), true);
  assert.equal(await ci.locator('[data-agents]').isDisabled(), true);
  assert.equal(await rigs.locator('[data-agents]').count(), 0);
  assert.equal(await ci.locator('[data-access-badge]').innerText(), 'Control');
  assert.equal(await ci.locator('[data-group-device="Build server"] [data-remove-device]').count(), 0);

  await rigs.locator('[data-add-device]').click();
  const mine = rigs.locator('[data-group-device="Office PC"]');
  await mine.waitFor();
  assert.equal(await mine.locator('[data-remove-device]').getAttribute('title'), 'Take your device out of the group');
  await mine.locator('[data-remove-device]').click();
  await mine.waitFor({ state: 'detached' });
});
