// Texts of the sign-in widget in this language, read by Clerk.load({localization}).
window.CLERK_L10N = {
  locale: 'uk-UA',
  signIn: { start: { title: 'Увійти' } },
};
