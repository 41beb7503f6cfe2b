import { describe, expect, test } from 'vitest';
import { cleanNameservers, qualifyRecordName, relativeRecordName, ttlError } from './dns';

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
