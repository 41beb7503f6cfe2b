import { api } from '$lib/api';
import { firstLoad } from '$lib/firstLoad';

export const load = () => ({ packages: firstLoad(() => api.packages.list()) });
