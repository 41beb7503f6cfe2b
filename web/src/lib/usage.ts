// What the usage charts say of a figure the host did not measure: the panel names, for the
// accounts charted, those whose latest sample lacked a source for it (no systemd slice, no
// quota, no traffic counter). Their zeros are no measurement and are not drawn as one.
import type { UnmeasuredFigure } from './api';

export type Figure = 'cpu' | 'memory' | 'io' | 'disk' | 'traffic';

// Why one account's figure goes unmeasured, completing "… because …".
const WHY: Record<Figure, { what: string; why: string }> = {
  cpu: { what: 'CPU time', why: 'the account has no systemd slice here, which is what counts it' },
  memory: { what: 'memory', why: "the account has no systemd slice here and its processes could not be read" },
  io: { what: 'disk reads and writes', why: 'the account has no systemd slice here, which is what counts them' },
  disk: { what: 'disk space', why: "the account's disk quota could not be read" },
  traffic: { what: 'outgoing traffic', why: 'the account has no traffic counter (nftables) here' }
};
const WHY_MANY: Record<Figure, string> = {
  cpu: 'they have no systemd slice here, which is what counts it',
  memory: 'they have no systemd slice here and their processes could not be read',
  io: 'they have no systemd slice here, which is what counts them',
  disk: 'their disk quotas could not be read',
  traffic: 'they have no traffic counter (nftables) here'
};

export interface Gap {
  // Every account charted lacks it: its line would be zeros that measure nothing.
  whole: boolean;
  text: string;
}

// gapOf says what the chart of figure must tell, or null when every sampled account was
// measured. pool: the chart sums several accounts.
export function gapOf(figure: Figure, unmeasured: UnmeasuredFigure[] | null | undefined, sampled: number, pool: boolean): Gap | null {
  const found = (unmeasured ?? []).find((u) => u.figure === figure);
  if (!found || found.accounts <= 0 || sampled <= 0) return null;
  const { what, why } = WHY[figure];
  const whole = found.accounts >= sampled;
  if (!pool) return { whole, text: `This host does not measure the account's ${what}: ${why}.` };
  if (whole) {
    return { whole, text: `This host does not measure ${what} for any of these accounts: ${WHY_MANY[figure]}.` };
  }
  return {
    whole,
    text: `This host does not measure ${what} for ${found.accounts} of the ${sampled} accounts: ${WHY_MANY[figure]}. The chart sums the others.`
  };
}

// zeroText is what a chart says instead of a flat line at zero, when every point of the range
// reads 0: where the host counts nothing of a figure that is all it shows, and a line would pass
// for a measurement. what names the figure ("outgoing traffic").
export function zeroText(what: string, pool: boolean, since: string, until: string): string {
  const whose = pool ? 'these accounts' : 'the account';
  return `No ${what} counted for ${whose} from ${since} to ${until}: every point reads 0.`;
}
