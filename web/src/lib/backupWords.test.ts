import { describe, expect, test } from 'vitest';
import { accountFailureText, metaFailureText, runStateText, runSummary, testText } from './backupWords';

describe('backup words', () => {
  test('run states read as words, a partial run never as a success', () => {
    expect(runStateText('partial')).toBe('Partly failed');
    expect(runStateText('success')).toBe('Succeeded');
    expect(runStateText('failed')).toBe('Failed');
    expect(runSummary({ State: 'partial', AccountsTotal: 5, AccountsSucceeded: 3, AccountsFailed: 2 })).toBe('3 of 5 accounts saved');
    expect(runSummary({ State: 'running', AccountsTotal: 5, AccountsSucceeded: 1, AccountsFailed: 1 })).toBe('2 of 5 accounts done');
  });

  test.each([
    ['backup_no_home', /no home directory/],
    ['restic_unreachable', /could not be reached/],
    ['restic_wrong_password', /repository password/],
    ['something_new', /administrator can read why/]
  ])('an account failed of %s', (code, words) => {
    expect(accountFailureText(code)).toMatch(words);
  });

  test('a test says what failed, never the raw output', () => {
    const raw = 'restic init: exit status 1: Fatal: wrong password or no key found';
    expect(testText({ ok: false, stage: 'init', code: 'restic_wrong_password', error: raw })).not.toContain('Fatal');
    expect(testText({ ok: false, stage: 'connect', code: 'unreachable', error: 'cannot reach h:22' })).toMatch(/could not be reached/);
    expect(testText({ ok: false, stage: 'init', code: 'agent_failed', error: raw })).not.toContain('Fatal');
    expect(testText({ ok: true, repo_url: '/srv/r' })).toMatch(/works/);
  });

  test("the panel's own snapshot failing says where the stage is", () => {
    expect(metaFailureText('meta_stage_denied')).toMatch(/backup-stage\/panel-meta/);
  });
});
