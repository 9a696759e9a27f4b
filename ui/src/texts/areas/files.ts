// Texts of the files screens, German and English: the same keys in the same order.

export const filesDe = {};

export const filesEn: typeof filesDe = {};
