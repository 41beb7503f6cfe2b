import { describe, expect, test } from 'vitest';
import { accountFailureText, metaFailureText, restoreRunWords, runStateText, runSummary, testText } from './backupWords';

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
    ['backup_timed_out', /ran past its time limit/],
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

describe('restoreRunWords', () => {
  test('words a restore run for the account and keeps the host text for administrators', () => {
    const failure = 'handler_error: restic restore: include "/home" lies outside /home/u20002';
    const cases = [
      [{ State: 'running', Error: '' }, { state: 'Running', detail: '', raw: '' }],
      [{ State: 'ok', Error: '' }, { state: 'Done', detail: '', raw: '' }],
      [
        { State: 'failed', Error: failure },
        { state: 'Failed', detail: 'The restore failed and nothing of the snapshot may have come back; an administrator can read why in the details.', raw: failure }
      ],
      [
        { State: 'partial', Error: 'databases not restored: u1_a: definitions: ERROR 1142; u1_b: table t: gone' },
        { state: 'Partly done', detail: 'These databases were not restored: u1_a, u1_b. The rest of the snapshot is back.', raw: 'databases not restored: u1_a: definitions: ERROR 1142; u1_b: table t: gone' }
      ]
    ] as const;
    for (const [run, want] of cases) expect(restoreRunWords(run)).toEqual(want);
  });
});
