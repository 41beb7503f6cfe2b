// Why a session ended, as the panel's refusal codes it, told on the sign-in page the visit
// ends on: a suspension ends the owner's session in every tab alike.
import { ApiError } from './api/client';

const ENDED: Record<string, string> = {
  suspended:
    'Your session ended because your account has been suspended. Its sites, mail and sign-in stay off until your hosting provider lifts the suspension: contact them.',
  suspended_malware:
    'Your session ended because your account was suspended: a malware scan found a critical threat in its files. Its sites, mail and sign-in stay off until your hosting provider lifts the suspension: contact them to have the files cleaned.'
};

// endedText is what the sign-in page says for a code, '' for one that says nothing of why.
export function endedText(code: string | null | undefined): string {
  return ENDED[code ?? ''] ?? '';
}

// endReason is code where it says why a session ended, else ''.
export function endReason(code: string): string {
  return endedText(code) ? code : '';
}

// loginPath is the sign-in page, carrying why the session ended when the code says.
export function loginPath(code?: string | null): string {
  return endedText(code) ? `/login?${new URLSearchParams({ ended: code! })}` : '/login';
}

// endedCode is the reason a failed session check gives, '' when it gives none.
export function endedCode(err: unknown): string {
  return err instanceof ApiError && err.status === 401 ? endReason(err.code) : '';
}
