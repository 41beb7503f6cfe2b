// Follows work the panel does in the background: a queued job until it is done or failed
// (pollJob), and a record or list whose state a job is changing until it settles or the
// record is gone (follow). Both ask again on one schedule of growing pauses.
import { api } from './api';
import { ApiError, NO_ROUTE } from './api/client';
import type { Job } from './api/types';

export const FIRST_PAUSE_MS = 250;
export const MAX_PAUSE_MS = 2000;
export const DEFAULT_TIMEOUT_MS = 10 * 60 * 1000;

// A record's state changes over seconds to minutes; reading it as often as a job would
// only load the panel.
export const FOLLOW_FIRST_PAUSE_MS = 1000;
export const FOLLOW_MAX_PAUSE_MS = 5000;

// The clock and pauses, replaceable in tests.
interface Timing {
  // A page that is left aborts its poller.
  signal?: AbortSignal;
  timeoutMs?: number;
  now?: () => number;
  sleep?: (ms: number, signal?: AbortSignal) => Promise<void>;
}

export interface PollOptions extends Timing {
  // Defaults to GET /api/jobs/{id}.
  getJob?: (id: number, signal?: AbortSignal) => Promise<Job>;
  onProgress?: (job: Job) => void;
}

export class PollTimeoutError extends Error {
  readonly jobId: number;
  readonly waitedMs: number;
  constructor(jobId: number, waitedMs: number) {
    super(`job ${jobId}: poll timed out after ${waitedMs}ms`);
    this.name = 'PollTimeoutError';
    this.jobId = jobId;
    this.waitedMs = waitedMs;
  }
}

function abortError(): DOMException {
  return new DOMException('polling stopped', 'AbortError');
}

export function sleep(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(abortError());
    const onAbort = () => {
      clearTimeout(timer);
      reject(abortError());
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

export function isFinished(job: Job): boolean {
  return job.state === 'done' || job.state === 'failed';
}

interface Schedule<T> extends Timing {
  firstPause: number;
  maxPause: number;
  onValue?: (value: T) => void;
  timedOut: (waitedMs: number) => Error;
}

// pollUntil reads again after each pause until settled() holds for what it read. A 4xx
// answer will not change by asking again and ends it with its error; server hiccups and
// network drops during long work are expected and only delay the answer.
async function pollUntil<T>(
  read: (signal?: AbortSignal) => Promise<T>,
  settled: (value: T) => boolean,
  s: Schedule<T>
): Promise<T> {
  const now = s.now ?? (() => Date.now());
  const wait = s.sleep ?? sleep;
  const timeout = s.timeoutMs ?? DEFAULT_TIMEOUT_MS;
  const started = now();
  let pause = s.firstPause;

  for (;;) {
    await wait(pause, s.signal);
    if (s.signal?.aborted) throw abortError();
    try {
      const value = await read(s.signal);
      s.onValue?.(value);
      if (settled(value)) return value;
    } catch (err) {
      if (s.signal?.aborted) throw abortError();
      if (err instanceof ApiError && ((err.status >= 400 && err.status <= 499) || err.code === NO_ROUTE))
        throw err;
    }
    const waited = now() - started;
    if (waited >= timeout) throw s.timedOut(waited);
    pause = Math.min(pause * 2, s.maxPause);
  }
}

export function pollJob(id: number, opts: PollOptions = {}): Promise<Job> {
  const getJob = opts.getJob ?? ((jobId: number, signal?: AbortSignal) => api.jobs.get(jobId, { signal }));
  return pollUntil((signal) => getJob(id, signal), isFinished, {
    ...opts,
    firstPause: FIRST_PAUSE_MS,
    maxPause: MAX_PAUSE_MS,
    onValue: opts.onProgress,
    timedOut: (waited) => new PollTimeoutError(id, waited)
  });
}

// States in which a queued job is still changing a record.
const IN_PROGRESS = new Set(['provisioning', 'deleting', 'pending']);

export function inProgress(state: string | undefined): boolean {
  return state !== undefined && IN_PROGRESS.has(state);
}

export interface FollowOptions<T> extends Omit<Timing, 'signal'> {
  // Reads the record or list again.
  read: (signal: AbortSignal) => Promise<T>;
  // True while a job is still changing what read answers.
  pending: (value: T) => boolean;
  // Each answer, for the page to show.
  onValue: (value: T) => void;
  // The record answered 404: its deletion is done, and nothing is read any more.
  onGone?: () => void;
}

// follow reads a record or list again until no job changes it any more, it is gone, or
// the returned stop function is called (a page calls it when it is left). Answers of
// other failures end following quietly: the page keeps what it showed last, and its
// Refresh reads again.
export function follow<T>(opts: FollowOptions<T>): () => void {
  const ctl = new AbortController();
  pollUntil((signal) => opts.read(signal ?? ctl.signal), (v) => !opts.pending(v), {
    ...opts,
    signal: ctl.signal,
    firstPause: FOLLOW_FIRST_PAUSE_MS,
    maxPause: FOLLOW_MAX_PAUSE_MS,
    onValue: (v) => {
      if (!ctl.signal.aborted) opts.onValue(v);
    },
    timedOut: (waited) => new Error(`still in progress after ${waited}ms`)
  }).catch((err) => {
    if (!ctl.signal.aborted && err instanceof ApiError && err.status === 404) opts.onGone?.();
  });
  return () => ctl.abort();
}
