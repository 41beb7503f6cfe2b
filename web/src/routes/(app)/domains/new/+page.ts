import { redirect } from '@sveltejs/kit';

// New domains are made on the domains page itself.
export const load = () => {
  redirect(307, '/domains');
};
