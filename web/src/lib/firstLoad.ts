// A page's first request, started by its +page.ts load so that it runs beside the
// session check instead of after it:
//
//   // +page.ts
//   export const load = () => ({ accounts: firstLoad(() => api.accounts.list()) });
//   // +page.svelte: the first load awaits data.accounts, every later one calls the API.
//
// The promise is marked handled: a page left before it settles leaves no
// "unhandled rejection" behind, and the page that awaits it still sees the error.
export function firstLoad<T>(start: () => Promise<T>): Promise<T> {
  const p = start();
  p.catch(() => {});
  return p;
}
