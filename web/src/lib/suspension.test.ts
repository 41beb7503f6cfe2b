import { describe, expect, it } from 'vitest';
import { describeSuspension, parseSuspensionWarning } from './suspension';

describe('parseSuspensionWarning', () => {
  it('sorts the failures by step, once per account, whatever the messages hold', () => {
    const cases: [string, { notRecorded: string[]; notEnforced: string[]; truncated: boolean }][] = [
      ['partial enforcement: res: agent: SuspendAccount: dial unix /run/a.sock: no such file', { notRecorded: [], notEnforced: ['res'], truncated: false }],
      [
        'partial enforcement: res: agent: x; cust1: flag: database is locked; cust2: agent: SetPHPState failed; retry; cust2: agent: y',
        { notRecorded: ['cust1'], notEnforced: ['res', 'cust2'], truncated: false }
      ],
      ['partial enforcement: a1: agent: timeout; b2: agent: time…', { notRecorded: [], notEnforced: ['a1', 'b2'], truncated: true }]
    ];
    for (const [warning, want] of cases) expect(parseSuspensionWarning(warning)).toEqual(want);
  });
});

describe('describeSuspension', () => {
  it('says what took effect and what did not, without agent method names', () => {
    const ok = describeSuspension({ suspended: true, affected: 1 }, true);
    expect(ok).toEqual({ kind: 'success', text: 'Suspended 1 account.' });

    const partial = describeSuspension(
      { suspended: true, affected: 3, warning: 'partial enforcement: res: agent: SuspendAccount: connection refused; cust1: flag: locked', agent_unreachable: true },
      true,
      true
    );
    expect(partial.kind).toBe('warning');
    expect(partial.text).toBe(
      'Suspended 2 of 3 accounts in the panel, but not everything took effect on the server. ' +
        'Sites, PHP and database logins may still work for: res. Not suspended at all: cust1. ' +
        'The host agent could not be reached: suspend again once it is running; the audit log has the details.'
    );
    expect(partial.text).not.toMatch(/SuspendAccount|refused|partial enforcement/);

    const back = describeSuspension({ suspended: false, affected: 1, warning: 'partial enforcement: bob: agent: x' }, false, true);
    expect(back.text).toMatch(/^Unsuspended 1 of 1 account in the panel.*may stay switched off for: bob\./);
  });

  it('names the sites a lifting left off, and tells an agent that answered from one out of reach', () => {
    const warning = 'partial enforcement: bob: agent: create_domain_config: extensions: phpext: apt-get install php8.2-apcu: exit status 100';
    const refused = describeSuspension({ suspended: false, affected: 1, warning, sites_not_restored: ['bob.test'] }, false, true).text;
    expect(refused).toBe(
      'Unsuspended 1 of 1 account in the panel, but not everything took effect on the server. ' +
        'Sites, PHP and database logins may stay switched off for: bob. ' +
        'The server could not set up this site again, so it stays off: bob.test. ' +
        'The host agent is running but refused part of the work; the audit log has its words. Unsuspend again once that is mended on the server.'
    );
    expect(refused).not.toMatch(/apt-get|exit status|once the host agent is running/);
    const two = describeSuspension({ suspended: false, affected: 1, warning, sites_not_restored: ['a.test', 'b.test'] }, false).text;
    expect(two).toContain('could not set up these sites again, so they stay off: a.test, b.test.');
    const away = describeSuspension({ suspended: false, affected: 1, warning: 'partial enforcement: bob: agent: dial', agent_unreachable: true }, false).text;
    expect(away).toContain('The host agent could not be reached: unsuspend again once it is running;');
    const flagOnly = describeSuspension({ suspended: true, affected: 1, warning: 'partial enforcement: bob: flag: database is locked' }, true).text;
    expect(flagOnly).toMatch(/Not suspended at all: bob\. Suspend again; the audit log has the details\.$/);
  });

  it('leaves database logins out while this build manages no databases', () => {
    const warning = 'partial enforcement: bob: agent: SetDBUserLocked: no database server';
    expect(describeSuspension({ suspended: true, affected: 1, warning }, true, false).text).toContain('Sites and PHP may still work for: bob.');
    expect(describeSuspension({ suspended: true, affected: 1, warning }, true, false).text).not.toMatch(/database/i);
    expect(describeSuspension({ suspended: true, affected: 1, warning }, true, true).text).toContain('Sites, PHP and database logins may still work for: bob.');
  });
});
