// State that a <Form> shares with its <Field>s: the message of each invalid field.
import { getContext, setContext } from 'svelte';

export type FieldErrors = Record<string, string>;

export class FormState {
  errors = $state<FieldErrors>({});
  busy = $state(false);
  message = $state('');
}

const KEY = Symbol('form');

export function provideForm(state: FormState): void {
  setContext(KEY, state);
}

export function formContext(): FormState | undefined {
  return getContext<FormState | undefined>(KEY);
}

// collectErrors keeps the messages that are set, in the order given.
export function collectErrors(checks: [field: string, message: string | false | undefined | null][]): FieldErrors {
  const out: FieldErrors = {};
  for (const [field, message] of checks) {
    if (message && !(field in out)) out[field] = message;
  }
  return out;
}
