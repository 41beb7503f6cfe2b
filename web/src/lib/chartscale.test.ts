import { describe, expect, it } from 'vitest';
import { MIB, MIB_PER_SEC, PERCENT, PERCENT_UNITS, RATE_UNITS, SIZE_UNITS, axisScale, formatIn, formatPoint, maxOf, niceStep, type Unit } from './chartscale';

const labels = (max: number, units: Unit[], usual: Unit) => {
  const s = axisScale(max, units, usual);
  return s.ticks.map((t) => formatIn(t, s));
};

describe('axisScale', () => {
  it('labels every tick once, in one unit, from 0 to at least the highest value', () => {
    const cases: [string, number, Unit[], Unit, string[]][] = [
      ['no use at all reads in the usual unit', 0, SIZE_UNITS, MIB, ['0.0 MiB', '0.5 MiB', '1.0 MiB']],
      ['idle CPU', 0, PERCENT_UNITS, PERCENT, ['0.0 %', '0.5 %', '1.0 %']],
      ['one byte: no half bytes', 1, SIZE_UNITS, MIB, ['0 B', '1 B']],
      ['three bytes', 3, SIZE_UNITS, MIB, ['0 B', '1 B', '2 B', '3 B']],
      ['a tiny CPU share', 0.000001, PERCENT_UNITS, PERCENT, ['0.00 %', '0.01 %']],
      ['a tiny rate', 0.013, RATE_UNITS, MIB_PER_SEC, ['0.00 B/s', '0.01 B/s', '0.02 B/s']],
      ['a KiB and a half', 1536, SIZE_UNITS, MIB, ['0.0 KiB', '0.5 KiB', '1.0 KiB', '1.5 KiB']],
      ['256 MiB', 256 * 1024 ** 2, SIZE_UNITS, MIB, ['0 MiB', '100 MiB', '200 MiB', '300 MiB']],
      ['1 MiB/s', 1024 ** 2, RATE_UNITS, MIB_PER_SEC, ['0.00 MiB/s', '0.25 MiB/s', '0.50 MiB/s', '0.75 MiB/s', '1.00 MiB/s']],
      ['more than one core', 150, PERCENT_UNITS, PERCENT, ['0 %', '50 %', '100 %', '150 %']],
      ['30 % of a core', 30, PERCENT_UNITS, PERCENT, ['0 %', '10 %', '20 %', '30 %']],
      ['3 GiB', 3 * 1024 ** 3, SIZE_UNITS, MIB, ['0 GiB', '1 GiB', '2 GiB', '3 GiB']]
    ];
    for (const [name, max, units, usual, want] of cases) {
      const got = labels(max, units, usual);
      expect(got, name).toEqual(want);
      expect(new Set(got).size, name).toBe(got.length);
      const s = axisScale(max, units, usual);
      expect(s.top, name).toBeGreaterThanOrEqual(max);
    }
  });

  it('keeps labels distinct over many ranges', () => {
    for (let e = -7; e <= 13; e++) {
      for (const m of [1, 1.1, 2.4, 3.3, 7.9, 9.99]) {
        const max = m * 10 ** e;
        for (const [units, usual] of [
          [SIZE_UNITS, MIB],
          [RATE_UNITS, MIB_PER_SEC],
          [PERCENT_UNITS, PERCENT]
        ] as [Unit[], Unit][]) {
          const got = labels(max, units, usual);
          expect(new Set(got).size, `${max} ${usual.label}: ${got.join(', ')}`).toBe(got.length);
          expect(got.length).toBeGreaterThanOrEqual(2);
          expect(got.length).toBeLessThanOrEqual(11);
        }
      }
    }
  });
});

describe('niceStep', () => {
  it('rounds up to 1, 2, 2.5 or 5 times a power of ten', () => {
    const cases: [number, number][] = [
      [0.3, 0.5],
      [1, 1],
      [1.2, 2],
      [2.2, 2.5],
      [3, 5],
      [6, 10],
      [75, 100]
    ];
    for (const [raw, want] of cases) expect(niceStep(raw)).toBeCloseTo(want, 12);
  });
});

describe('formatPoint', () => {
  it('writes a gap as a dash and a value finer than the ticks', () => {
    const s = axisScale(30, PERCENT_UNITS, PERCENT);
    expect(formatPoint(null, s)).toBe('—');
    expect(formatPoint(12.345, s)).toBe('12.35 %');
  });
});

describe('maxOf', () => {
  it('skips gaps', () => {
    expect(maxOf([])).toBe(0);
    expect(maxOf([null, null])).toBe(0);
    expect(maxOf([null, 3, 1])).toBe(3);
  });
});
