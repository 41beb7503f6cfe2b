import { describe, expect, it } from 'vitest';
import { formatBytes, formatCap, formatLimit } from './format';

describe('formatBytes', () => {
  it('uses powers of 1024 with one decimal, two for GiB', () => {
    const cases: [number, string][] = [
      [0, '0 B'],
      [1023, '1023 B'],
      [1024, '1.0 KiB'],
      [1536, '1.5 KiB'],
      [10 * 1024 * 1024, '10.0 MiB'],
      [1024 ** 3, '1.00 GiB'],
      [5.5 * 1024 ** 4, '5632.00 GiB']
    ];
    for (const [n, text] of cases) expect(formatBytes(n)).toBe(text);
  });
});

describe('formatLimit', () => {
  it('writes no limit one way, in the unit asked for otherwise', () => {
    const cases: [number | null | undefined, ((n: number) => string) | undefined, string][] = [
      [0, undefined, '∞'],
      [-1, undefined, '∞'],
      [null, undefined, '∞'],
      [undefined, formatBytes, '∞'],
      [5, undefined, '5'],
      [1024 ** 3, formatBytes, '1.00 GiB']
    ];
    for (const [n, fmt, text] of cases) expect(formatLimit(n, fmt)).toBe(text);
    expect(formatCap(0)).toBe(formatLimit(0));
  });
});
