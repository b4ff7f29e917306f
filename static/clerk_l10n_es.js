// Texts of the sign-in widget in this language, read by Clerk.load({localization}).
window.CLERK_L10N = {
  locale: 'es-ES',
  signIn: { start: { title: 'Iniciar sesión' } },
};
