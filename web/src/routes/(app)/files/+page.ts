import { api } from '$lib/api';
import { firstLoad } from '$lib/firstLoad';

export const load = () => ({ accounts: firstLoad(() => api.accounts.list()) });
