import { api } from '$lib/api';
import { firstLoad } from '$lib/firstLoad';

export const load = () => ({ mailboxes: firstLoad(() => api.mail.mailboxes()) });
