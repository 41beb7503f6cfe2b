import { describe, expect, it } from 'vitest';
import { hostKeyChange, remoteRow, runActive, scopeText, statusText } from './kinds';

describe('migration page helpers', () => {
  it('asks about a host key only when a pinned one changed', () => {
    expect(hostKeyChange('SHA256:a', 'SHA256:b')).toEqual({ old: 'SHA256:a', new: 'SHA256:b' });
    expect(hostKeyChange('SHA256:a', 'SHA256:a')).toBeNull();
    expect(hostKeyChange('', 'SHA256:b')).toBeNull();
    expect(hostKeyChange('SHA256:a', '')).toBeNull();
  });

  it('reads remote accounts of both kinds', () => {
    expect(remoteRow({ User: 'alice' })).toEqual({ user: 'alice', domain: '', plan: '', owner: '', email: '', disk: '' });
    expect(remoteRow({ user: 'carol', domain: 'c.example', plan: 'gold', diskused: '12M' }).disk).toBe('12M');
  });

  it('follows queued and running runs only', () => {
    expect(['queued', 'running', 'paused', 'done'].map(runActive)).toEqual([true, true, false, false]);
  });

  it("shows a failed probe's sentence without its prefix", () => {
    expect(statusText('ok')).toBe('ok');
    expect(statusText('error: whm.example.com refused the connection on port 2087')).toBe(
      'whm.example.com refused the connection on port 2087.'
    );
  });

  it('names the reseller of a reseller scope', () => {
    expect(scopeText({ da_scope: 'reseller', da_creator: 'res1' } as never)).toBe('reseller (res1)');
    expect(scopeText({ da_scope: 'admin' } as never)).toBe('admin');
  });
});
