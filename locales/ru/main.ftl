not-found = 404
page-not-found = Страница не найдена.
search = Поиск
post = Опубликовать
messaging = Сообщения
profile = Профиль
language = Язык
notifications = Уведомления
settings = Настройки
language-description = Выберите язык интерфейса
type-to-filter = Начните вводить для фильтрации...
no-languages-match = Нет языков, соответствующих запросу
app-name = Zelvora
home-title = Главная
language-selector-title = Выбор языка
language-page-title = Язык
not-found-title = Страница не найдена
authentication = Аутентификация
hobby-step-label = Хобби, с которым связать ваш пост
hobby-step-custom-placeholder = Хобби для добавления
hobby-step-custom-error = Введите название хобби
hobby-step-custom-too-short =
    { $min ->
        [one] Название хобби должно содержать минимум { $min } символ
        [few] Название хобби должно содержать минимум { $min } символа
       *[many] Название хобби должно содержать минимум { $min } символов
    }
hobby-step-cancel = Отмена
hobby-step-search-placeholder = Начните вводить, чтобы найти хобби...
hobby-step-nothing-found = Ничего не найдено —
hobby-step-add-your-own = Добавить своё
post-search-failed = Поиск не удался: сервер недоступен.
post-search-retry = Повторить
hobby-step-remove-hobby = Убрать хобби
hobby-step-next = Далее
describe-step-title-label = Заголовок
describe-step-title-placeholder = например, Ищу компанию для походов по выходным
describe-step-title-error = Пожалуйста, введите заголовок для вашего поста
describe-step-title-too-short =
    { $min ->
        [one] Заголовок должен содержать минимум { $min } символ
        [few] Заголовок должен содержать минимум { $min } символа
       *[many] Заголовок должен содержать минимум { $min } символов
    }
describe-step-desc-label = Описание
describe-step-desc-placeholder = Опишите, что вы ищете — время, уровень опыта, что делает это интересным...
describe-step-desc-error = Пожалуйста, добавьте описание
describe-step-desc-too-short =
    { $min ->
        [one] Описание должно содержать минимум { $min } символ
        [few] Описание должно содержать минимум { $min } символа
       *[many] Описание должно содержать минимум { $min } символов
    }
describe-step-series-label = Продолжить серию
describe-step-series-help = · привяжите этот пост к одному из ваших предыдущих постов
describe-step-parent-label = Родительский пост
describe-step-parent-placeholder = Найдите свой пост, чтобы привязать его как родительский...
describe-step-parent-search-placeholder = Поиск по заголовку...
describe-step-parent-min-chars = Введите минимум 2 символа для поиска по вашим постам
describe-step-parent-empty = Подходящих постов нет
describe-step-parent-error = Пожалуйста, выберите родительский пост
describe-step-post-type-label = Тип поста
describe-step-post-type-error = Пожалуйста, выберите тип поста
describe-step-tags-label = Прикрепить теги
describe-step-tags-optional = необязательно
describe-step-tags-placeholder = Введите текст, чтобы найти или создать тег, нажмите Enter, чтобы добавить
describe-step-tags-add-placeholder = Добавить ещё тег...
describe-step-tags-create = Создать новый тег
describe-step-tags-remove = Убрать тег { $tag }
describe-step-tags-help = Теги помогают другим найти ваш пост. Выберите из существующих тегов этого хобби или придумайте новые.
describe-step-previous = Назад
describe-step-next = Далее
location-step-map-stub = Карта загружается...
location-step-click-to-place = Нажмите на карту, чтобы отметить место публикации
location-step-description = Нажмите на карту или введите адрес ниже, чтобы указать или изменить местоположение
location-step-use-current = Текущая
location-step-input-placeholder = Введите адрес
location-step-address-label = Адрес
location-step-suggestion-count =
    { $count ->
        [one] { $count } вариант
        [few] { $count } варианта
       *[many] { $count } вариантов
    }
location-step-zoom-in = Приблизить
location-step-zoom-out = Отдалить
location-step-previous = Назад
location-step-next = Далее
image-step-drop-here = Перетащите изображение сюда
image-step-drag-n-drop = Перетащите изображение или нажмите для выбора
image-step-file-types = PNG, JPG или WebP — макс. 5 МБ
image-step-optional = Необязательно: можно опубликовать без изображения
image-step-cropped-preview-alt = Предпросмотр обрезанного изображения
image-step-crop-applied = Обрезка применена
image-step-adjust-crop = Изменить обрезку
image-step-preview-alt = Предпросмотр
image-step-aspect-ratio = 16:9
image-step-instructions = Перетаскивайте, чтобы сдвинуть, тяните за углы, чтобы изменить размер — соотношение 16:9 зафиксировано
image-step-apply-crop = Применить обрезку
image-step-remove-image = Удалить изображение
image-step-crop-box = Область обрезки: стрелки сдвигают её, Page Up и Page Down меняют размер
image-step-crop-box-value = ширина { $width }%, { $left }% от левого края, { $top }% от верхнего края
image-step-previous = Назад
image-step-submit = Отправить
image-step-login-and-submit = Войти и отправить
image-step-submitting = Отправка...
image-step-sending = Отправка изображения: { $percent } %
image-step-still-sending = Всё ещё отправляется: сервер пока не ответил.
image-step-stop-waiting = Не ждать
image-step-stopped-waiting = Вы перестали ждать. Отправьте снова, когда связь вернётся: уже отправленная публикация не уйдёт дважды.
post-creation-step-1-title = Добавьте пост, чтобы найти zelvora в вашем районе
post-creation-step-1-description = Выберите подходящее хобби и добавьте описание. Когда всё будет готово, ваше предложение появится в результатах поиска, и другие смогут написать вам о нём.
post-creation-step-2-title = Что вы ищете?
post-creation-step-2-description = Дайте посту понятный заголовок и опишите, что вы ищете. Уточните время, уровень опыта и что делает это интересным.
post-creation-step-3-title = Добавьте местоположение
post-creation-step-3-description = Местоположение будет использоваться при поиске. Ваше точное местоположение не будет показано на сайте.
post-creation-step-4-title = Прикрепите изображение
post-creation-step-4-description = По желанию добавьте фото, чтобы ваш пост выделялся. Этот шаг необязателен — можно отправить без изображения.
post-creation-step-counter = Шаг { $current } / { $total }
post-confirmation-title = Пост отправлен на проверку
post-confirmation-description = Мы пришлём вам уведомление, когда он пройдёт модерацию и будет опубликован.
post-confirmation-pending-badge = На проверке
post-confirmation-view-search = Перейти к поиску
post-confirmation-create-another = Создать ещё один пост
post-confirmation-profile = Мой профиль
post-confirmation-already-sent = Этот пост уже был отправлен; повторно ничего не отправлено.
post-draft-moved = В другой вкладке этого браузера начат новый пост, поэтому этот черновик здесь больше нельзя сохранить. Перезагрузите страницу, чтобы продолжить пост из той вкладки.
post-draft-expired = Срок действия этого черновика истёк, и сохранить его заново не удалось. Всё, что вы ввели, сохранено: попробуйте ещё раз.
post-draft-no-describe = У этого поста ещё нет описания, поэтому его нельзя отправить. Вернитесь к шагу 2 «Что вы ищете?» и заполните его.
post-draft-no-location = У этого поста ещё нет местоположения, поэтому его нельзя отправить. Вернитесь к шагу 3 «Добавьте местоположение» и выберите его.
summary-hobby = Хобби
summary-post-type = Тип поста
summary-continues = Продолжает
summary-title = Заголовок
summary-description = Описание
summary-tags = Теги
summary-location = Место
summary-image = Изображение
summary-image-attached = Прикреплено
summary-your-post-so-far = Ваша публикация на данный момент
