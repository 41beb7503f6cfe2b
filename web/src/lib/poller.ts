// Follows a queued job until it is done or failed.
import { api } from './api';
import { ApiError, NO_ROUTE } from './api/client';
import type { Job } from './api/types';

export const FIRST_PAUSE_MS = 250;
export const MAX_PAUSE_MS = 2000;
export const DEFAULT_TIMEOUT_MS = 10 * 60 * 1000;

export interface PollOptions {
  // Defaults to GET /api/jobs/{id}.
  getJob?: (id: number, signal?: AbortSignal) => Promise<Job>;
  onProgress?: (job: Job) => void;
  // A page that is left aborts its poller.
  signal?: AbortSignal;
  timeoutMs?: number;
  now?: () => number;
  sleep?: (ms: number, signal?: AbortSignal) => Promise<void>;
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

export async function pollJob(id: number, opts: PollOptions = {}): Promise<Job> {
  const getJob = opts.getJob ?? ((jobId: number, signal?: AbortSignal) => api.jobs.get(jobId, { signal }));
  const now = opts.now ?? (() => Date.now());
  const wait = opts.sleep ?? sleep;
  const timeout = opts.timeoutMs ?? DEFAULT_TIMEOUT_MS;
  const started = now();
  let pause = FIRST_PAUSE_MS;

  for (;;) {
    await wait(pause, opts.signal);
    if (opts.signal?.aborted) throw abortError();
    try {
      const job = await getJob(id, opts.signal);
      opts.onProgress?.(job);
      if (isFinished(job)) return job;
    } catch (err) {
      if (opts.signal?.aborted) throw abortError();
      // A 4xx will not change by asking again; server hiccups and network
      // drops during a long job are expected and only delay the answer.
      if (err instanceof ApiError && ((err.status >= 400 && err.status <= 499) || err.code === NO_ROUTE))
        throw err;
    }
    const waited = now() - started;
    if (waited >= timeout) throw new PollTimeoutError(id, waited);
    pause = Math.min(pause * 2, MAX_PAUSE_MS);
  }
}
