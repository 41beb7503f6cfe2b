import { api } from './api';
import { describeError } from './errors';
import { toast } from './toast.svelte';

// Starts acting as another account; the whole app reloads as that account.
export async function impersonate(targetId: number, reason: string): Promise<void> {
  try {
    await api.impersonate.start(targetId, reason);
  } catch (err) {
    toast.error(`Impersonation failed: ${describeError(err)}`);
    return;
  }
  location.assign('/home');
}
