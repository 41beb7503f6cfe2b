// The backups page's words: a run's state, why an account's backup failed, what a destination
// test found and why a panel-metadata snapshot failed, from the codes the panel answers. The
// failure's own text (restic's and ssh's output) is for administrators' details only.

export type RunState = 'running' | 'success' | 'partial' | 'failed' | string;

const RUN_STATES: Record<string, string> = {
  running: 'Running',
  success: 'Succeeded',
  partial: 'Partly failed',
  failed: 'Failed',
  pending: 'Waiting'
};

export function runStateText(state: RunState): string {
  return RUN_STATES[state] ?? state;
}

// runSummary says how many accounts a finished run saved, e.g. "3 of 5 accounts saved".
export function runSummary(run: { State: string; AccountsTotal: number; AccountsSucceeded: number; AccountsFailed: number }): string {
  if (run.State === 'running') return `${run.AccountsSucceeded + run.AccountsFailed} of ${run.AccountsTotal} accounts done`;
  const noun = run.AccountsTotal === 1 ? 'account' : 'accounts';
  return `${run.AccountsSucceeded} of ${run.AccountsTotal} ${noun} saved`;
}

// What failed at the destination, as restic's and ssh's output told it.
const DESTINATION_CODES: Record<string, string> = {
  unreachable: 'The destination could not be reached: check the host name and port, and that this server may connect to it.',
  restic_unreachable: 'The destination could not be reached: check the host name and port, and that this server may connect to it.',
  restic_login_refused: 'The destination refused the login: check the user and its SSH key or password (for S3, the access keys).',
  restic_host_key: "The destination's host key is not the one saved with it: check the known_hosts line.",
  restic_wrong_password: 'The repository at the destination does not open with this repository password.',
  restic_repo_missing: 'There is no restic repository at the destination, and none could be made there.',
  agent_unreachable: "The panel could not reach its agent on this server; an administrator checks that vestrion-agent runs.",
  disabled: 'The destination is disabled; enable it before testing.'
};

const ACCOUNT_CODES: Record<string, string> = {
  backup_no_home: "The account has no home directory on this server, so there was nothing to save.",
  backup_account_gone: 'The account was deleted or stopped before its backup ran.',
  backup_not_queued: "The panel could not queue this account's backup; the next run tries again.",
  backup_timed_out: "This account's backup ran past its time limit and was stopped; the other accounts' backups went on.",
  restic_source_missing: "The account's directory to back up is missing on this server."
};

const GENERIC = 'The backup failed; an administrator can read why in the details.';

// accountFailureText words why one account's backup failed in a run.
export function accountFailureText(code: string): string {
  return ACCOUNT_CODES[code] ?? DESTINATION_CODES[code] ?? GENERIC;
}

export type TestOutcome = { ok: boolean; stage?: string; code?: string; error?: string; note?: string | null; repo_url?: string };

// testText words a destination test's outcome; the raw output stays in `error`.
export function testText(t: TestOutcome): string {
  if (t.ok) return `The destination works: the repository at ${t.repo_url ?? 'the destination'} opens with this password.${t.note ? ` ${t.note}` : ''}`;
  const words = t.code ? DESTINATION_CODES[t.code] : undefined;
  if (words) return words;
  if (t.stage === 'snapshots') return 'The repository was reached but its snapshots could not be listed.';
  return 'The destination test failed; an administrator can read why in the details.';
}

const META_CODES: Record<string, string> = {
  meta_stage_denied:
    "The panel cannot write its stage directory (/var/lib/vestrion/backup-stage/panel-meta). Restart vestrion-agent, which makes it for the panel's user, or run scripts/setup-host.",
  meta_stage_failed: "The panel could not copy its own data for the snapshot."
};

// metaFailureText words why the panel's own snapshot (what a disaster recovery starts from) failed.
export function metaFailureText(code: string): string {
  const why = META_CODES[code] ?? DESTINATION_CODES[code] ?? 'It failed; an administrator can read why in the details.';
  return `The panel's own snapshot for disaster recovery failed. ${why}`;
}

// A snapshot restore run as the account's activity list words it: its state, what a person
// reads of its end, and the host's own text for administrators.
export interface RestoreRunWords {
  state: string;
  detail: string;
  raw: string;
}

const RESTORE_STATES: Record<string, string> = { running: 'Running', ok: 'Done', partial: 'Partly done', failed: 'Failed' };
const NOT_RESTORED = 'databases not restored: ';

export function restoreRunWords(run: { State: string; Error: string }): RestoreRunWords {
  const state = RESTORE_STATES[run.State] ?? run.State;
  if (run.State === 'partial' && run.Error.startsWith(NOT_RESTORED)) {
    // "databases not restored: <name>: <why>; <name>: <why>": the names are the account's own.
    const names = run.Error.slice(NOT_RESTORED.length)
      .split('; ')
      .map((item) => item.split(': ')[0])
      .filter((n) => n !== '');
    return { state, detail: `These databases were not restored: ${names.join(', ')}. The rest of the snapshot is back.`, raw: run.Error };
  }
  if (run.State === 'failed') {
    return { state, detail: 'The restore failed and nothing of the snapshot may have come back; an administrator can read why in the details.', raw: run.Error };
  }
  return { state, detail: '', raw: '' };
}
