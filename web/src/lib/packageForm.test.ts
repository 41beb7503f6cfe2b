import { describe, expect, it } from 'vitest';
import type { Package } from './api/types';
import { defaultPackageForm, validatePackageForm } from './packageForm';
import { customerPackages } from './packages';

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
