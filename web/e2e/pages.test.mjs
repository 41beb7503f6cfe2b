// Browser tests: every page of this build loads without a failure and has no serious
// accessibility finding. One piece of the browser suite (see suite.mjs). The pages are many
// and each is slow on a loaded machine, so CTest runs them in parts side by side:
// VESTRION_E2E_PART=k/n takes every n-th page from the k-th on; without it
// (`node e2e/pages.test.mjs`) one process takes them all.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import { panel, adminToken, tenant, pageErrors, newContext, addBundle, shot, axeFindings, packageBody, tenantSite, setUpSuite } from './suite.mjs';

const [part, parts] = (process.env.VESTRION_E2E_PART || '1/1').split('/').map(Number);
assert.ok(part >= 1 && part <= parts, `VESTRION_E2E_PART=${process.env.VESTRION_E2E_PART} is no k/n`);
// Whether the i-th of a list of steps falls to this part.
const ours = (_, i) => i % parts === part - 1;
const ofPart = parts > 1 ? ` (part ${part} of ${parts})` : '';

setUpSuite(parts > 1 ? `pages-${part}` : 'pages');

// Every page of this build as a path the admin can open.
async function builtPaths(page) {
  await addBundle(page);
  const built = await page.evaluate(() => Object.entries(window.__vt.builtPages).filter(([, on]) => on).map(([p]) => p));
  // A domain's sections are on its page: the first domain there is, when there is one.
  const domain = (await panel.api('GET', '/api/domains', { cookie: adminToken }))[0];
  return built.flatMap((p) => {
    if (p.startsWith('account:')) return [`/accounts/${tenant.id}${p === 'account:' ? '' : `/${p.slice('account:'.length)}`}`];
    if (p.startsWith('domain:')) return domain ? [`/domains/${domain.id}`] : [];
    if (p === '/packages/new') return [p, '/packages/1'];
    return [p];
  });
}

describe('pages', () => {
  // The pages are seen with what the other tests leave: a package of the form tests and the
  // tenant's site, whose page holds a domain's sections.
  before(async () => {
    await panel.api('POST', '/api/packages', { cookie: adminToken, body: packageBody('e2e-basic') });
    await tenantSite();
    // An account's Files tab lists its home through the host: here an empty one.
    panel.answer('FSList', { path: '.', entries: [] });
  });

  test(`every page of this build renders without a load failure${ofPart} (screenshots in the artifact folder)`, async () => {
    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/home`);
    const paths = await builtPaths(page);
    assert.ok(paths.length > 5);

    const failures = [];
    for (const p of paths.filter(ours)) {
      await page.goto(`${panel.baseURL}${p}`);
      await page.waitForLoadState('networkidle');
      await page.getByTestId('nav').waitFor();
      const loadFailures = await page.getByText(/Failed to load/).allInnerTexts();
      if (loadFailures.length) failures.push(`${p}: ${loadFailures.join(' | ')}`);
      await shot(page, p.slice(1).replaceAll('/', '_') || 'root');
    }
    assert.deepEqual(failures, []);
    assert.deepEqual(pageErrors, [], 'uncaught errors in the pages');
    await ctx.close();
  });

  test(`no serious or critical accessibility finding on any page, signed out, signed in and on a phone${ofPart}`, async () => {
    const check = axeFindings;
    const findings = [];
    // Besides the pages, three views of their own, shared out among the parts.
    const [signedOut, withMessages, onPhone] = [0, 1, 2].map(ours);

    if (signedOut) {
      const out = await newContext();
      const login = await out.newPage();
      await login.goto(`${panel.baseURL}/login`);
      await login.getByRole('button', { name: 'Sign in' }).waitFor();
      findings.push(...(await check(login, '/login')));
      await out.close();
    }

    const ctx = await newContext(adminToken);
    const page = await ctx.newPage();
    await page.goto(`${panel.baseURL}/home`);
    for (const p of (await builtPaths(page)).filter(ours)) {
      await page.goto(`${panel.baseURL}${p}`);
      await page.waitForLoadState('networkidle');
      await page.getByTestId('nav').waitFor();
      findings.push(...(await check(page, p)));
    }
    if (withMessages) {
      // Messages and a dialog on screen.
      await page.goto(`${panel.baseURL}/accounts/new`);
      await page.getByRole('button', { name: 'Create account' }).click();
      await page.getByTestId('field-error-username').waitFor();
      findings.push(...(await check(page, '/accounts/new with errors')));
      await page.goto(`${panel.baseURL}/packages`);
      await page.getByRole('button', { name: 'Delete e2e-basic' }).click();
      await page.getByRole('dialog').waitFor();
      findings.push(...(await check(page, '/packages with a dialog')));
    }
    await ctx.close();

    if (onPhone) {
      const phone = await newContext(adminToken, { width: 390, height: 844 });
      const small = await phone.newPage();
      for (const p of ['/home', '/accounts', '/packages']) {
        await small.goto(`${panel.baseURL}${p}`);
        await small.waitForLoadState('networkidle');
        findings.push(...(await check(small, `${p} at 390 px`)));
      }
      await phone.close();
    }
    assert.deepEqual(findings, []);
  });
});
