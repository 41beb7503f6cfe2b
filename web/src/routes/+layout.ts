// The panel serves index.html for every client route: render in the browser only.
import { env } from '$env/dynamic/public';

export const ssr = false;
export const prerender = false;
export const trailingSlash = 'never';

// The build ships _app/env.js (an empty public environment); reading it here
// keeps that module part of the client.
export const load = () => ({ publicEnv: env });
