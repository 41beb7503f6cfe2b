// The value axis of a usage chart: one unit for the whole axis, chosen from its highest value,
// and ticks at round steps of that unit, each label distinct from the others.

export interface Unit {
  label: string;
  // How many of the series' own units (bytes, percent) one of this unit holds.
  factor: number;
  // The smallest step between ticks, in this unit: a size in bytes has no half byte.
  minStep: number;
}

const binary = (suffix: string, minStep: number): Unit[] =>
  ['B', 'KiB', 'MiB', 'GiB', 'TiB'].map((label, i) => ({ label: label + suffix, factor: 1024 ** i, minStep: i === 0 ? minStep : 0.01 }));

export const SIZE_UNITS: Unit[] = binary('', 1);
export const RATE_UNITS: Unit[] = binary('/s', 0.01);
export const PERCENT_UNITS: Unit[] = [{ label: '%', factor: 1, minStep: 0.01 }];

export const MIB = SIZE_UNITS[2];
export const MIB_PER_SEC = RATE_UNITS[2];
export const PERCENT = PERCENT_UNITS[0];

export interface Scale {
  unit: Unit;
  // Tick values and the axis top, in the series' own units.
  ticks: number[];
  top: number;
  decimals: number;
}

// pickUnit gives the largest unit in which max is at least one; with nothing above zero, the
// unit the chart is usually read in.
export function pickUnit(max: number, units: Unit[], usual: Unit): Unit {
  if (!(max > 0)) return usual;
  let best = units[0];
  for (const u of units) if (max / u.factor >= 1) best = u;
  return best;
}

// niceStep rounds a step up to 1, 2, 2.5 or 5 times a power of ten.
export function niceStep(raw: number): number {
  const mag = 10 ** Math.floor(Math.log10(raw));
  const norm = raw / mag;
  const m = norm <= 1 ? 1 : norm <= 2 ? 2 : norm <= 2.5 ? 2.5 : norm <= 5 ? 5 : 10;
  return m * mag;
}

// decimalsOf gives the digits after the point that write step exactly (at most 6).
export function decimalsOf(step: number): number {
  for (let d = 0; d < 6; d++) {
    const scaled = step * 10 ** d;
    if (Math.abs(scaled - Math.round(scaled)) < 1e-9 * Math.max(1, scaled)) return d;
  }
  return 6;
}

// axisScale gives the unit and the ticks (from 0 up to the first round value at or above max)
// of an axis whose highest value is max. An axis without any value above zero reads 0 to 1
// of the usual unit.
export function axisScale(max: number, units: Unit[], usual: Unit, count = 4): Scale {
  const unit = pickUnit(max, units, usual);
  const idle = !(max > 0);
  const shown = idle ? 1 : max / unit.factor;
  const step = Math.max(unit.minStep, niceStep(shown / (idle ? 2 : count)));
  const decimals = decimalsOf(step);
  const n = Math.max(1, Math.ceil(shown / step - 1e-9));
  const ticks: number[] = [];
  for (let i = 0; i <= n; i++) ticks.push(Number((i * step).toFixed(decimals)) * unit.factor);
  return { unit, ticks, top: ticks[ticks.length - 1], decimals };
}

// formatIn writes v in the scale's unit with the scale's decimals.
export function formatIn(v: number, scale: Pick<Scale, 'unit' | 'decimals'>): string {
  return `${(v / scale.unit.factor).toFixed(scale.decimals)} ${scale.unit.label}`;
}

// formatPoint writes one point's value for the cursor: two more decimals than the ticks, so
// points between two ticks read apart.
export function formatPoint(v: number | null | undefined, scale: Pick<Scale, 'unit' | 'decimals'>): string {
  if (v === null || v === undefined || !Number.isFinite(v)) return '—';
  return formatIn(v, { unit: scale.unit, decimals: Math.min(6, scale.decimals + 2) });
}

// maxOf is the highest finite value, or 0.
export function maxOf(values: (number | null)[]): number {
  let max = 0;
  for (const v of values) if (v !== null && Number.isFinite(v) && v > max) max = v;
  return max;
}
