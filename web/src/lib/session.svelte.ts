// The signed-in account, held in memory only; the session itself is the
// HTTP-only cookie.
import { api, type Account } from './api';

export const session = $state<{ user: Account | null; loaded: boolean }>({
  user: null,
  loaded: false
});

export async function loadSession(): Promise<void> {
  try {
    session.user = await api.auth.me();
  } catch {
    session.user = null;
  }
  session.loaded = true;
}
