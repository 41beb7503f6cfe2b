import type { ParamMatcher } from '@sveltejs/kit';

// Record ids: other words under the same path belong to other pages.
export const match: ParamMatcher = (param) => /^\d+$/.test(param);
