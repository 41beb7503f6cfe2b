// Short notices in a corner of the screen.
export type ToastKind = 'success' | 'error' | 'warning' | 'info';

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
}

export const toasts = $state<Toast[]>([]);
let nextId = 1;

function push(kind: ToastKind, text: string, ms: number): void {
  const id = nextId++;
  toasts.push({ id, kind, text });
  setTimeout(() => dismissToast(id), ms);
}

export function dismissToast(id: number): void {
  const i = toasts.findIndex((t) => t.id === id);
  if (i >= 0) toasts.splice(i, 1);
}

export const toast = {
  success: (text: string) => push('success', text, 4000),
  info: (text: string) => push('info', text, 4000),
  warning: (text: string) => push('warning', text, 10000),
  error: (text: string) => push('error', text, 7000)
};
