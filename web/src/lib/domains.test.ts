import { describe, expect, test } from 'vitest';
import type { Domain } from './api/types';
import { domainNameError, matchesDomain, normalizeDomainName, parentCandidates, subdomainDocRoot, subdomainLabelError, subdomainName } from './domains';

describe('subdomainName', () => {
  test.each([
    ['blog', 'example.com', 'blog.example.com'],
    [' Blog ', 'example.com', 'blog.example.com'],
    ['blog.', 'example.com', 'blog.example.com']
  ])('%j under %s is %s', (label, parent, want) => {
    expect(subdomainName(label, parent)).toBe(want);
  });
});

describe('domain names', () => {
  test.each([
    ['example.com', ''],
    ['a-b.example.co.uk', ''],
    ['xn--bcher-kva.example', ''],
    ['', 'Enter a domain name.'],
    ['example', 'Enter a domain name such as example.com.'],
    ['-a.example.com', 'Enter a domain name such as example.com.'],
    ['a..example.com', 'Enter a domain name such as example.com.'],
    ['a_b.example.com', 'Enter a domain name such as example.com.']
  ])('%j → %j', (name, want) => {
    expect(domainNameError(name)).toBe(want);
  });

  test('a typed name is trimmed, lower-cased and loses a final dot', () => {
    expect(normalizeDomainName(' Example.COM. ')).toBe('example.com');
  });

  test.each([
    ['blog', ''],
    ['', 'Enter a subdomain label.'],
    ['a.b', 'Use letters, digits and inner hyphens only, such as blog.'],
    ['-x', 'Use letters, digits and inner hyphens only, such as blog.']
  ])('label %j → %j', (label, want) => {
    expect(subdomainLabelError(label)).toBe(want);
  });
});

test('parents are the primary and addon domains of the chosen account, not those being deleted', () => {
  const d = (id: number, account_id: number, name: string, type: Domain['type'], state: Domain['state'] = 'active') =>
    ({ id, account_id, name, type, state }) as Domain;
  const all = [
    d(1, 7, 'b.test', 'primary'),
    d(2, 7, 'a.test', 'addon'),
    d(3, 7, 'blog.b.test', 'subdomain'),
    d(4, 7, 'alias.test', 'parked'),
    d(5, 8, 'other.test', 'primary'),
    d(6, 7, 'gone.test', 'addon', 'deleting'),
    d(7, 7, 'failed.test', 'primary', 'failed')
  ];
  expect(parentCandidates(all, 7).map((x) => x.name)).toEqual(['a.test', 'b.test', 'failed.test']);
  expect(parentCandidates(all, null)).toEqual([]);
});

describe('subdomainDocRoot', () => {
  test.each([
    ['/home/u20001/public_html', 20001, 'blog', 'public_html/blog'],
    ['/home/u20001/shop.test', 20001, 'Blog', 'shop.test/blog'],
    ['/home/u20001/sites/a/', 20001, 'x', 'sites/a/x'],
    ['/home/u20001', 20001, 'x', undefined],
    ['/home/u200012/public_html', 20001, 'x', undefined],
    ['/srv/www', 20001, 'x', undefined]
  ])('%s (uid %d) + %s → %s', (root, uid, label, want) => {
    expect(subdomainDocRoot(root, uid, label)).toBe(want);
  });
});

describe('matchesDomain', () => {
  test.each([
    ['', true],
    ['  ', true],
    ['shop', true],
    ['SHOP.example', true],
    ['anna', true],
    ['ANNA0', true],
    ['bob', false]
  ])('%j finds shop.example.com of anna01: %s', (query, want) => {
    expect(matchesDomain({ name: 'shop.example.com', account_username: 'anna01' }, query)).toBe(want);
  });

  test('a domain without an owner name is found by its name only', () => {
    expect(matchesDomain({ name: 'a.test' }, 'a.t')).toBe(true);
    expect(matchesDomain({ name: 'a.test' }, 'x')).toBe(false);
  });
});
