import { api } from '$lib/api';
import { firstLoad } from '$lib/firstLoad';

export const load = () => ({ databases: firstLoad(() => api.databases.list()) });
