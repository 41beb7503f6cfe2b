import { describe, expect, it } from 'vitest';
import { ApiError } from './api/client';
import type { Job } from './api/types';
import { pollJob, PollTimeoutError } from './poller';

function job(state: string): Job {
  return { id: 9, kind: 'domain.ssl', state, attempts: 1, created_at: '', updated_at: '', lease_until: '' };
}

// A fake clock: every pause advances it, so no real time passes.
function harness(answers: (Job | Error)[]) {
  let clock = 0;
  const pauses: number[] = [];
  const progress: string[] = [];
  let calls = 0;
  const opts = {
    now: () => clock,
    sleep: async (ms: number) => {
      pauses.push(ms);
      clock += ms;
    },
    getJob: async () => {
      const a = answers[Math.min(calls++, answers.length - 1)];
      if (a instanceof Error) throw a;
      return a;
    },
    onProgress: (j: Job) => progress.push(j.state)
  };
  return { opts, pauses, progress, calls: () => calls };
}

describe('pollJob', () => {
  it('doubles the pause from 250 ms up to 2 s and stops on a final state', async () => {
    const h = harness([job('pending'), job('running'), job('running'), job('running'), job('running'), job('done')]);
    const final = await pollJob(9, h.opts);
    expect(final.state).toBe('done');
    expect(h.pauses).toEqual([250, 500, 1000, 2000, 2000, 2000]);
    expect(h.progress).toEqual(['pending', 'running', 'running', 'running', 'running', 'done']);
  });

  it('returns a failed job as a result, not an error', async () => {
    const h = harness([job('failed')]);
    expect((await pollJob(9, h.opts)).state).toBe('failed');
  });

  it('ignores server and network errors and keeps doubling the pause', async () => {
    const h = harness([new ApiError(503, 'error', undefined), new TypeError('Failed to fetch'), job('done')]);
    expect((await pollJob(9, h.opts)).state).toBe('done');
    expect(h.pauses).toEqual([250, 500, 1000]);
  });

  it('ends with the error of a 4xx answer', async () => {
    const h = harness([job('running'), new ApiError(404, 'not_found', undefined)]);
    await expect(pollJob(9, h.opts)).rejects.toMatchObject({ status: 404, code: 'not_found' });
    expect(h.calls()).toBe(2);
  });

  it('times out after ten minutes by default, naming the job and the time waited', async () => {
    const h = harness([job('running')]);
    const err = await pollJob(9, h.opts).catch((e) => e);
    expect(err).toBeInstanceOf(PollTimeoutError);
    expect(err.message).toMatch(/^job 9: poll timed out after \d+ms$/);
    expect(err.waitedMs).toBeGreaterThanOrEqual(600_000);
    expect(err.waitedMs).toBeLessThan(600_000 + 2000);
  });

  it('stops when its page is left', async () => {
    const ctl = new AbortController();
    const h = harness([job('running')]);
    const opts = { ...h.opts, signal: ctl.signal, onProgress: () => ctl.abort() };
    await expect(pollJob(9, opts)).rejects.toMatchObject({ name: 'AbortError' });
    expect(h.calls()).toBe(1);
  });
});
