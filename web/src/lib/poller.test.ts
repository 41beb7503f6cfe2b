import { describe, expect, it } from 'vitest';
import { ApiError } from './api/client';
import type { Job } from './api/types';
import { follow, inProgress, pollJob, PollTimeoutError } from './poller';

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

describe('follow', () => {
  // A fake clock as above; the answers are states of one record, or errors.
  function following(answers: (string | Error)[], extra: { stop?: number } = {}) {
    let clock = 0;
    let reads = 0;
    const pauses: number[] = [];
    const seen: string[] = [];
    let gone = 0;
    let stop: () => void = () => {};
    let ended!: () => void;
    const end = new Promise<void>((r) => (ended = r));
    stop = follow<{ state: string }>({
      now: () => clock,
      sleep: async (ms, signal) => {
        if (signal?.aborted || reads >= answers.length + 2) {
          ended();
          throw new DOMException('stopped', 'AbortError');
        }
        pauses.push(ms);
        clock += ms;
      },
      read: async () => {
        const a = answers[Math.min(reads++, answers.length - 1)];
        if (reads === extra.stop) stop();
        if (a instanceof Error) throw a;
        return { state: a };
      },
      pending: (v) => inProgress(v.state),
      onValue: (v) => {
        seen.push(v.state);
        if (!inProgress(v.state)) ended();
      },
      onGone: () => {
        gone++;
        ended();
      }
    });
    return { end, pauses, seen, reads: () => reads, gone: () => gone };
  }

  it('reads until the state settles, with pauses growing from 1 s to 5 s', async () => {
    const f = following(['provisioning', 'provisioning', 'provisioning', 'provisioning', 'active']);
    await f.end;
    expect(f.seen).toEqual(['provisioning', 'provisioning', 'provisioning', 'provisioning', 'active']);
    expect(f.pauses).toEqual([1000, 2000, 4000, 5000, 5000]);
    expect(f.reads()).toBe(5);
  });

  it('stops for good when the record is gone, and says so once', async () => {
    const f = following(['deleting', new ApiError(404, 'not_found', undefined), 'deleting']);
    await f.end;
    await new Promise((r) => setTimeout(r, 0));
    expect(f.gone()).toBe(1);
    expect(f.reads()).toBe(2);
  });

  it('goes on through server errors and stops when its page is left', async () => {
    const f = following(['deleting', new ApiError(503, 'unavailable', undefined), 'deleting', 'deleting'], { stop: 3 });
    await f.end;
    expect(f.reads()).toBe(3);
    expect(f.seen).toEqual(['deleting']);
    expect(f.gone()).toBe(0);
  });
});

describe('inProgress', () => {
  it('holds for the states a job is still changing', () => {
    expect(['provisioning', 'deleting', 'pending'].map(inProgress)).toEqual([true, true, true]);
    expect(['active', 'failed', 'done', undefined].map(inProgress)).toEqual([false, false, false, false]);
  });
});
