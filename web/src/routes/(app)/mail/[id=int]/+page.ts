import { api } from '$lib/api';
import { firstLoad } from '$lib/firstLoad';

export const load = ({ params }: { params: { id: string } }) => {
  const id = Number(params.id);
  return { id, mailbox: firstLoad(() => api.mail.mailbox(id)) };
};
