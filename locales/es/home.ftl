welcome-home = ¡Bienvenido a casa!
