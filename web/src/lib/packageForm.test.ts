import { describe, expect, it } from 'vitest';
import type { Package } from './api/types';
import { defaultPackageForm, validatePackageForm } from './packageForm';
import { customerPackages, noPackageReason, packageChoices } from './packages';

describe('validatePackageForm', () => {
  it('names every invalid field with its own message', () => {
    const cases: [Partial<ReturnType<typeof defaultPackageForm>>, Record<string, string>][] = [
      [{ name: 'gold' }, {}],
      [{ name: ' ' }, { name: 'Name is required.' }],
      [{ name: 'x', cpu: 0, memoryMiB: 16 }, { cpu: 'CPU quota must be a positive number.', memoryMiB: 'Memory must be at least 32 MiB.' }],
      [{ name: 'x', memoryMiB: 0 }, { memoryMiB: 'Memory must be a positive number.' }],
      [{ name: 'x', mailboxes: -1, warmWorkers: 101 }, { mailboxes: 'Mailboxes cannot be negative.', warmWorkers: 'Warm PHP-FPM workers must be between 0 and 100.' }]
    ];
    for (const [change, want] of cases) expect(validatePackageForm({ ...defaultPackageForm(), ...change })).toEqual(want);
  });
});

describe('customerPackages', () => {
  it("leaves out only the administrator's built-in package", () => {
    const pkg = (id: number, name: string, owner?: number) => ({ id, name, owner_account_id: owner }) as Package;
    const all = [pkg(1, 'admin'), pkg(2, 'gold'), pkg(3, 'admin-plus'), pkg(4, 'admin', 9)];
    expect(customerPackages(all).map((p) => p.id)).toEqual([2, 3, 4]);
  });
});

describe('packageChoices', () => {
  const MiB = 1024 * 1024;
  const bytes = (n: number) => `${n / MiB} MiB`;
  const pkg = (id: number, name: string, disk: number, memory: number, cpu: number, owner?: number): Package =>
    ({ id, name, owner_account_id: owner, limits: { disk_quota_bytes: disk * MiB, memory_max_bytes: memory * MiB, cpu_quota_percent: cpu } }) as Package;
  const pool = (limits: [number, number, number, number], usage: [number, number, number, number]) => ({
    limits: { max_users: limits[0], max_disk_quota_bytes: limits[1] * MiB, max_memory_max_bytes: limits[2] * MiB, max_cpu_quota_percent: limits[3] },
    usage: { users: usage[0], disk_quota_bytes: usage[1] * MiB, memory_max_bytes: usage[2] * MiB, cpu_quota_percent: usage[3] }
  });

  it("tells for each package why the reseller's pool cannot take it, in the panel's order", () => {
    const cases: [ReturnType<typeof pool>, string][] = [
      [pool([0, 0, 0, 0], [9, 9, 9, 9]), ''],
      [pool([5, 1000, 1000, 400], [4, 900, 500, 100]), ''],
      [pool([5, 1000, 1000, 400], [4, 901, 500, 100]), 'it needs 100 MiB of disk and your pool has 99 MiB left'],
      [pool([5, 1000, 1000, 400], [4, 950, 950, 350]), 'it needs 100 MiB of disk and your pool has 50 MiB left'],
      [pool([5, 0, 1000, 400], [4, 0, 950, 100]), 'it needs 200 MiB of memory and your pool has 50 MiB left'],
      [pool([5, 0, 0, 150], [4, 0, 0, 100]), 'it needs 100% CPU and your pool has 50% left'],
      [pool([5, 0, 0, 0], [5, 0, 0, 0]), 'your pool allows 5 accounts and all are in use']
    ];
    for (const [p, want] of cases) expect(packageChoices([pkg(2, 'basic', 100, 200, 100, 7)], p, bytes)[0].refusal).toBe(want);
  });

  it('says why none can be chosen, or nothing when one can', () => {
    const mine = [pkg(2, 'basic', 100, 200, 100, 7), pkg(3, 'big', 500, 200, 100, 7)];
    const roomy = pool([5, 300, 0, 0], [1, 100, 0, 0]);
    expect(noPackageReason(packageChoices(mine, roomy, bytes), true, roomy)).toBe('');
    const tight = pool([5, 300, 0, 0], [1, 250, 0, 0]);
    expect(noPackageReason(packageChoices(mine, tight, bytes), true, tight)).toMatch(/^None of your packages fits what is left of your reseller pool\./);
    const full = pool([1, 0, 0, 0], [1, 0, 0, 0]);
    expect(noPackageReason(packageChoices(mine, full, bytes), true, full)).toBe(
      'No account can be added: your pool allows 1 account and it is in use. Your administrator can raise the pool.'
    );
    expect(noPackageReason([], true, null)).toBe('You have no packages yet. Accounts you create use one of your own packages: create one first.');
    expect(noPackageReason(packageChoices([pkg(1, 'admin', 1, 1, 1)], null, bytes), false, null)).toBe('No packages exist. Create one first.');
  });
});
