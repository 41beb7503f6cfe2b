import { api } from './api';
import { describeError } from './errors';
import { toast } from './toast.svelte';

// Starts acting as another account; the whole app reloads as that account, on its home page or
// on the page given (a customer's page a reseller opened through "act as").
export async function impersonate(targetId: number, reason: string, landing = '/home'): Promise<void> {
  try {
    await api.impersonate.start(targetId, reason);
  } catch (err) {
    toast.error(`Impersonation failed: ${describeError(err)}`);
    return;
  }
  location.assign(landing);
}
