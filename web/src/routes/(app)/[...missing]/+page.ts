import { error } from '@sveltejs/kit';

// Paths of pages this build does not have render the not-found notice inside the frame.
export const load = () => error(404, 'Not Found');
