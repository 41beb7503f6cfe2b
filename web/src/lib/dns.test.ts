import { describe, expect, test } from 'vitest';
import { cleanNameservers, qualifyRecordName, relativeRecordName, resetRemoves, resetStops, ttlError } from './dns';

describe('qualifyRecordName', () => {
  test.each([
    ['', 'example.com', 'example.com'],
    ['@', 'example.com', 'example.com'],
    ['  @ ', 'example.com', 'example.com'],
    ['www', 'example.com', 'www.example.com'],
    ['WWW', 'example.com', 'www.example.com'],
    ['www.', 'example.com', 'www.example.com'],
    ['mail.internal', 'example.com', 'mail.internal.example.com'],
    ['example.com', 'example.com', 'example.com'],
    ['example.com.', 'example.com', 'example.com'],
    ['www.example.com', 'example.com', 'www.example.com'],
    ['www.example.com.', 'example.com', 'www.example.com'],
    ['_dmarc', 'example.com', '_dmarc.example.com'],
    // Only a whole label matches: a name that merely ends in the zone's letters is inside it.
    ['myexample.com', 'example.com', 'myexample.com.example.com'],
    ['www', 'example.com.', 'www.example.com'],
    ['.', 'example.com', 'example.com']
  ])('%j in %s is %s', (host, zone, want) => {
    expect(qualifyRecordName(host, zone)).toBe(want);
  });
});

describe('relativeRecordName', () => {
  test.each([
    ['example.com', 'example.com', '@'],
    ['www.example.com', 'example.com', 'www'],
    ['a.b.example.com', 'example.com', 'a.b'],
    ['myexample.com', 'example.com', 'myexample.com']
  ])('%s in %s reads %s', (name, zone, want) => {
    expect(relativeRecordName(name, zone)).toBe(want);
  });
});

describe('ttlError', () => {
  test.each([
    ['3600', ''],
    ['60', ''],
    [' 300 ', ''],
    ['59', 'TTL must be at least 60 seconds.'],
    ['0', 'TTL must be at least 60 seconds.'],
    ['-100', 'TTL must be at least 60 seconds.'],
    ['', 'TTL must be at least 60 seconds.'],
    ['1.5', 'TTL must be at least 60 seconds.'],
    ['abc', 'TTL must be at least 60 seconds.'],
    ['99999999999', 'TTL is too large.']
  ])('%j → %j', (ttl, want) => {
    expect(ttlError(ttl)).toBe(want);
  });
});

test('cleanNameservers trims, drops blanks and repeats', () => {
  expect(cleanNameservers([' ns1.a.test ', '', 'NS2.a.test', 'ns1.a.test', '  '])).toEqual(['ns1.a.test', 'ns2.a.test']);
});

describe('resetRemoves', () => {
  test('names every record a reset deletes: all but the address of the zone itself', () => {
    const records = [
      { name: 'shop.test', type: 'A', content: '192.0.2.10' },
      { name: 'www.shop.test', type: 'A', content: '192.0.2.10' },
      { name: 'mail.shop.test', type: 'A', content: '192.0.2.10' },
      { name: 'shop.test', type: 'MX', content: '10 mail.shop.test' },
      { name: 'shop.test', type: 'TXT', content: 'v=spf1 a mx ~all' },
      { name: 'shop.test', type: 'AAAA', content: '2001:db8::1' }
    ];
    expect(resetRemoves(records, 'shop.test.')).toEqual([
      'www.shop.test A 192.0.2.10',
      'mail.shop.test A 192.0.2.10',
      'shop.test MX 10 mail.shop.test',
      'shop.test TXT v=spf1 a mx ~all',
      'shop.test AAAA 2001:db8::1'
    ]);
    expect(resetRemoves([records[0]], 'shop.test')).toEqual([]);
  });

  test('says what stops working without them', () => {
    const www = { name: 'www.shop.test', type: 'A', content: '192.0.2.10' };
    const mx = { name: 'shop.test', type: 'MX', content: '10 mail.shop.test' };
    const spf = { name: 'shop.test', type: 'TXT', content: '"v=spf1 a mx ~all"' };
    const other = { name: 'api.shop.test', type: 'CNAME', content: 'elsewhere.test' };
    const cases: [(typeof www)[], string][] = [
      [[www, mx, spf], "Until you add them again, the www address of the site, mail to the domain (MX) and the check of the domain's mail senders (SPF) stop working."],
      [[mx], 'Until you add it again, mail to the domain (MX) stops working.'],
      [[other], 'Whatever relies on it stops working until you add it again.'],
      [[{ name: 'shop.test', type: 'A', content: '192.0.2.10' }], '']
    ];
    for (const [records, want] of cases) expect(resetStops(records, 'shop.test')).toBe(want);
  });
});
