import { api } from '$lib/api';
import { firstLoad } from '$lib/firstLoad';

export const load = () => ({ domains: firstLoad(() => api.mail.domains()) });
