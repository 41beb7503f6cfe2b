import { api } from '$lib/api';
import { firstLoad } from '$lib/firstLoad';

export const load = () => ({ zones: firstLoad(() => api.dns.zones()) });
