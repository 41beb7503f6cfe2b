import { describe, expect, it } from 'vitest';
import { gapOf, zeroText } from './usage';

describe('gapOf', () => {
  it('says what the host does not measure, for one account and for a pool', () => {
    const unmeasured = [
      { figure: 'cpu', accounts: 3 },
      { figure: 'traffic', accounts: 1 }
    ];
    const cases = [
      { figure: 'cpu', sampled: 1, pool: false, list: [{ figure: 'cpu', accounts: 1 }], want: { whole: true, text: "This host does not measure the account's CPU time: the account has no systemd slice here, which is what counts it." } },
      { figure: 'cpu', sampled: 3, pool: true, list: unmeasured, want: { whole: true, text: 'This host does not measure CPU time for any of these accounts: they have no systemd slice here, which is what counts it.' } },
      {
        figure: 'traffic',
        sampled: 3,
        pool: true,
        list: unmeasured,
        want: { whole: false, text: 'This host does not measure outgoing traffic for 1 of the 3 accounts: they have no traffic counter (nftables) here. The chart sums the others.' }
      },
      { figure: 'disk', sampled: 3, pool: true, list: unmeasured, want: null },
      { figure: 'cpu', sampled: 0, pool: false, list: unmeasured, want: null },
      { figure: 'cpu', sampled: 1, pool: false, list: null, want: null }
    ] as const;
    for (const c of cases) {
      expect(gapOf(c.figure, c.list as never, c.sampled, c.pool), `${c.figure} ${c.sampled}`).toEqual(c.want);
    }
  });
});

describe('zeroText', () => {
  it('names the figure, whose it is and the range', () => {
    expect(zeroText('outgoing traffic', true, 'May 1', 'May 2')).toBe('No outgoing traffic counted for these accounts from May 1 to May 2: every point reads 0.');
    expect(zeroText('memory in use', false, 'May 1', 'May 2')).toBe('No memory in use counted for the account from May 1 to May 2: every point reads 0.');
  });
});
