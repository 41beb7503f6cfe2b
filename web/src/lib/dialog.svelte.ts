// Confirmation before destructive actions: one modal at a time.
export interface ConfirmRequest {
  title: string;
  message: string;
  // What the action takes away, listed under the message; then a closing line.
  items?: string[];
  after?: string;
  confirmLabel?: string;
  danger?: boolean;
}

interface Pending extends ConfirmRequest {
  resolve: (ok: boolean) => void;
}

export const confirmState = $state<{ current: Pending | null }>({ current: null });

export function confirmAction(req: ConfirmRequest): Promise<boolean> {
  confirmState.current?.resolve(false);
  return new Promise((resolve) => {
    confirmState.current = { ...req, resolve };
  });
}

export function settleConfirm(ok: boolean): void {
  const cur = confirmState.current;
  confirmState.current = null;
  cur?.resolve(ok);
}
